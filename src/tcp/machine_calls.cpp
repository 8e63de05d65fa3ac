/*
 * Moves bytes between the caller's buffers and the rings, and starts closes. A write stores the
 * data, then runs a sending pass; a read copies out, then may owe the peer a window update.
 */
#include "tcp/machine_calls.hpp"

#include <algorithm>

#include "tcp/segment_builder.hpp"
#include "tcp/sender.hpp"
#include "tcp/teardown.hpp"

namespace tcp {

void WriteData(MachineData& c, std::span<const std::uint8_t> data, util::Clock::time_point now,
               Outbox& out) {
  // The ring is filled from the old LastByteWritten: if that is 999, 500 bytes get the numbers
  // 1000 to 1499, and it then becomes 1499.
  c.SendBuffer.Put(data, c.LastByteWritten + 1, c.SndUna);
  c.LastByteWritten += static_cast<std::uint32_t>(data.size());
  SendingPass(c, now, out, /*full_only=*/true);
}

std::uint32_t ReadData(MachineData& c, std::span<std::uint8_t> buffer, Outbox& out) {
  const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(buffer.size(), c.UnreadBytes()));
  if (n == 0) return 0;
  c.ReceiveBuffer.CopyOut(c.LastByteRead + 1, buffer.first(n));
  c.LastByteRead += n;
  if (c.UnreadBytes() == 0) c.ReceiveBuffer.Release();
  const SocketState s = c.State;
  const bool peer_may_send =
      s == SocketState::Established || s == SocketState::FinWait1 || s == SocketState::FinWait2;
  // The window is announced again once it opens by a whole segment from less than one
  // (receiver-side silly window avoidance, RFC 9293 3.8.6.2.2 and RFC 1122 4.2.3.3).
  if (peer_may_send && c.RcvWndSent < kMaxSegmentPayload && c.RcvWnd() >= kMaxSegmentPayload) {
    QueueAck(c, out);
  }
  return n;
}

void Shutdown(MachineData& c, int direction, util::Clock::time_point now, Outbox& out) {
  if (direction != kShutdownWrite) {
    c.ReadClose = true;
    // The deadline is set once; a repeated shutdown does not extend it.
    if (c.State == SocketState::FinWait2 && !c.FinWait2End) {
      c.FinWait2End = now + kFinWait2Timeout;
    }
  }
  if (direction != kShutdownRead) {
    c.WriteClose = true;
    RequestClose(c, now, out);
  }
}

}  // namespace tcp
