#pragma once
// The node's TCP: its sockets and connections, wired to the IP layer whose loop runs them.

#include <memory>

#include "tcp/node_info.hpp"
#include "util/result.hpp"

namespace ip {
class IPStack;
}

namespace tcp {

class Stack {
 public:
  // Starts the sequence-number clock and registers the handler of protocol 6 with `ip`. Fails
  // when the clock's secret cannot be drawn (tcp::ISNError). `ip` must outlive the stack.
  static util::Result<std::unique_ptr<Stack>> Start(ip::IPStack& ip);
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  // The sockets, the connections' loop and what they report: what the V* calls work on.
  tcp::NodeInfo& Node() { return *node_; }

 private:
  explicit Stack(ip::IPStack& ip);

  std::unique_ptr<tcp::NodeInfo> node_;
};

}  // namespace tcp
