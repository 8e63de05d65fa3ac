/*
 * Turns a smoothed round-trip time into a retransmission deadline stored in the connection.
 */
#include <algorithm>

#include "tcp/socket/sender.hpp"

namespace tcp::socket {

using namespace std::chrono_literals;

std::chrono::nanoseconds ComputeRTO(std::chrono::nanoseconds srtt, int multiplier) {
  auto rto =
      std::chrono::nanoseconds(static_cast<std::int64_t>(1.3 * static_cast<double>(srtt.count())));
  rto = std::clamp<std::chrono::nanoseconds>(rto, 100ms, 5s);
  // Multiplying after the clamp lets the wait exceed 5 s: an estimate of 4 s with multiplier 2
  // gives 10 s.
  return rto * multiplier;
}

void SetRTO(MachineData& conn, int multiplier, util::Clock::time_point now) {
  conn.RetransmitAt = now + ComputeRTO(conn.SRTT, multiplier);
}

}  // namespace tcp::socket
