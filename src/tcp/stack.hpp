#pragma once
// The node's TCP: its sockets and connections, wired to the IP layer whose loop runs them.

#include <memory>

#include "tcp/info/info.hpp"

namespace ipstack {
class IPStack;
}

namespace tcp {

class Stack {
 public:
  // Registers the handler of protocol 6 with `ip` and starts the sequence-number clock. `ip`
  // must outlive the stack.
  explicit Stack(ipstack::IPStack& ip);
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  // The sockets, the connections' loop and what they report: what the V* calls work on.
  info::NodeInfo& Node() { return *node_; }

 private:
  std::unique_ptr<info::NodeInfo> node_;
};

}  // namespace tcp
