#pragma once
// A per-connection trace: one CSV row whenever what a connection's sender knows changed (time,
// state, congestion window and threshold, smoothed round trip and its variation, timeout,
// bytes in flight, peer window, SACKed bytes, retransmissions). Switched on by the environment
// variable IPNODE_TCP_TRACE, the folder the files go into (one per connection, named by its
// ports and the peer's address). Rows are written on the loop, one write per row.

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "tcp/machine_data.hpp"
#include "util/clock.hpp"

namespace tcp {

class ConnectionTrace {
 public:
  // The trace of a new connection, or null when tracing is off or the file cannot be made.
  static std::unique_ptr<ConnectionTrace> Open(const SocketIdentifier& id, std::uint16_t sid);
  ~ConnectionTrace();
  ConnectionTrace(const ConnectionTrace&) = delete;
  ConnectionTrace& operator=(const ConnectionTrace&) = delete;

  // Writes a row when anything but the time differs from the last one.
  void Record(const MachineData& conn, util::Clock::time_point now);

 private:
  explicit ConnectionTrace(std::FILE* file) : file_(file) {}

  std::FILE* file_;
  std::array<std::int64_t, 10> last_{};
  bool any_ = false;
  util::Clock::time_point start_{};
};

}  // namespace tcp
