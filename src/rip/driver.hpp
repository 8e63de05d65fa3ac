#pragma once
// Runs the RIP engine for the node on its network loop: binds UDP port 520, feeds the engine
// arrivals, interface changes and ticks of one re-armed deadline of the loop, sends what it
// returns and installs its routes in the forwarding table as type "R". No thread of its own.

#include <memory>

#include "ip/stack.hpp"
#include "rip/engine.hpp"
#include "udp/ports.hpp"
#include "util/event_loop.hpp"
#include "util/result.hpp"

namespace rip {

// The code of a driver that could not start: its text is the record "Could not bind the RIP
// port" with the reason as its error field, for the caller to log.
enum class StartError { PortInUse };

class Driver {
 public:
  // Starts RIP when `config` says `routing rip`; otherwise returns no driver and the node sends
  // and takes no RIP message. The driver must outlive `stack`'s loop.
  static util::Result<std::unique_ptr<Driver>> StartIfConfigured(ip::IPStack& stack,
                                                                 udp::Ports& ports,
                                                                 const ip::IPConfig& config);
  Driver(ip::IPStack& stack, udp::Ports& ports, Config config);
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

 private:
  // Takes RIP's port and sends the first requests.
  util::Result<void> Start();
  template <typename Step>
  void Run(Step step);
  void SendMessages(const Output& out);

  ip::IPStack& stack_;
  udp::Ports& ports_;
  Engine engine_;  // on the loop
  util::Timer timer_;
};

}  // namespace rip
