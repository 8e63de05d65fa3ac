#include <algorithm>

#include "tcp/socket/sender.hpp"

namespace tcp::socket {

using namespace std::chrono_literals;

std::chrono::nanoseconds ComputeRTO(std::chrono::nanoseconds srtt, int multiplier) {
  auto rto =
      std::chrono::nanoseconds(static_cast<std::int64_t>(1.3 * static_cast<double>(srtt.count())));
  rto = std::clamp<std::chrono::nanoseconds>(rto, 100ms, 5s);
  return rto * multiplier;
}

// The util::Timer is moved only when the deadline comes earlier than the armed one; a later
// deadline is picked up when the armed one fires (OnRtoTimer re-arms). That keeps the timer
// service out of the per-segment path while only the latest deadline ever signals.
void SetRTOLocked(VTCPConn& conn, int multiplier) {
  conn.ReceiveTimeout = util::Clock::now() + ComputeRTO(conn.SRTT, multiplier);
  if (!conn.RtoArmedAt || conn.ReceiveTimeout < *conn.RtoArmedAt) {
    conn.RtoArmedAt = conn.ReceiveTimeout;
    conn.RtoTimer->ResetAt(conn.ReceiveTimeout);
  }
}

void SetRTO(VTCPConn& conn, int multiplier) {
  std::unique_lock<std::shared_mutex> lk(conn.SendingFieldsMtx);
  SetRTOLocked(conn, multiplier);
}

void OnRtoTimer(VTCPConn& conn) {
  bool expired = false;
  {
    std::unique_lock<std::shared_mutex> lk(conn.SendingFieldsMtx);
    conn.RtoArmedAt.reset();
    if (util::Clock::now() < conn.ReceiveTimeout) {
      conn.RtoArmedAt = conn.ReceiveTimeout;
      conn.RtoTimer->ResetAt(conn.ReceiveTimeout);
    } else {
      expired = !conn.SentSegmentsMetadata.empty();
    }
  }
  if (expired) conn.RetransmissionChan.TrySend(true);
}

}  // namespace tcp::socket
