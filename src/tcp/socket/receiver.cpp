#include "tcp/socket/receiver.hpp"

#include <algorithm>

#include "tcp/socket/send_ring_segments.hpp"
#include "tcp/socket/sender.hpp"
#include "tcp/socket/teardown.hpp"

namespace tcp::socket {

namespace {

// Congestion window growth and duplicate-ack counting under "tahoe". Returns true when this
// acknowledgement shows a loss outside a recovery (the caller restarts from the oldest
// segment).
bool tahoeOnAck(MachineData& c, const packet::TcpPacket& seg, bool advances) {
  const Seq k(seg.Header.AckNum);
  if (advances) {
    c.Cc.Acknowledged(k - c.SndUna);
    return false;
  }
  const bool duplicate = k == c.SndUna && seg.Header.WindowSize == c.SndWnd &&
                         !c.SentSegments.empty() && seg.Payload.empty() &&
                         (seg.Header.Flags & (packet::FIN | packet::SYN)) == 0;
  // Duplicates while recovering answer segments sent before the loss already acted on.
  return duplicate && c.Cc.Duplicate(c.RecoveryPoint.has_value());
}

// After advanceTo: ends a recovery once its point is acknowledged; before that, an
// acknowledgement short of it shows the next hole, resent at once (without "tahoe": under it
// the slow start from the oldest byte resends).
void recoverOnAck(MachineData& c, Outbox& out) {
  if (!c.RecoveryPoint) return;
  if (c.SndUna >= *c.RecoveryPoint) {
    c.RecoveryPoint.reset();
    return;
  }
  if (c.Cc.On() || c.SentSegments.empty()) return;
  out.Segments.push_back(MarshalOldestSegment(c));
  MarkRetransmission(c);
}

// Advances SndUna to k and drops the wholly acknowledged segment records, sampling
// the round trip of the one that ends exactly at k.
void advanceTo(MachineData& c, Seq k, util::Clock::time_point now) {
  c.SndUna = k;
  if (c.SndNxt < k) c.SndNxt = k;  // a probe byte was taken, or "tahoe" went back
  auto& segs = c.SentSegments;
  while (!segs.empty() && segs.front().EndSeq <= k) {
    if (segs.front().EndSeq == k && !segs.front().NoSample) {
      c.Rtt.Sample(now - segs.front().SentTimestamp);
    }
    segs.pop_front();
  }
  if (c.SendBufferUsed() == 0) c.SendBuffer.Release();
}

// Copies in-order data at RcvNxt, then whatever held data it makes contiguous; nothing goes past
// right_edge.
void placeInOrder(MachineData& c, const packet::TcpPacket& seg, Seq right_edge) {
  auto place = [&c](std::span<const std::uint8_t> bytes, Seq at) {
    c.ReceiveBuffer.Put(bytes, at, c.LastByteRead + 1);
  };
  const std::uint32_t from = c.RcvNxt - Seq(seg.Header.SeqNum);
  const std::uint32_t n = std::min<std::uint32_t>(
      static_cast<std::uint32_t>(seg.Payload.size()) - from, right_edge - c.RcvNxt);
  place(seg.Payload.subspan(from, n), c.RcvNxt);
  c.RcvNxt = c.EarlyArrivals.TakeFrom(c.RcvNxt + n, right_edge, place);
}

}  // namespace

void TakeAcknowledgement(MachineData& c, const packet::TcpPacket& seg, util::Clock::time_point now,
                         Outbox& out) {
  const Seq k(seg.Header.AckNum);
  // An acknowledgement covers at most what was sent (plus a probe byte, which SndNxt does not
  // count) and never more than was written.
  const bool advances = k > c.SndUna && k <= c.HighestSent() + 1 && k <= c.LastByteWritten + 1;
  const bool fast_retransmit = c.Cc.On() && tahoeOnAck(c, seg, advances);
  if (advances) {
    advanceTo(c, k, now);
    recoverOnAck(c, out);
  }
  if (fast_retransmit) RestartFromLoss(c);
  const bool opened = seg.Header.WindowSize > c.SndWnd;
  c.SndWnd = seg.Header.WindowSize;
  c.RetransmissionCount = 1;
  SetRTO(c, 1, now);
  if (advances) out.Acked = true;
  if (advances || opened || fast_retransmit) SendingPass(c, now, out);
  if (advances) SendFinWhenDrained(c, now, out);
}

bool TakeData(MachineData& c, const packet::TcpPacket& seg, Outbox& out) {
  const std::uint32_t n = static_cast<std::uint32_t>(seg.Payload.size());
  const Seq a = c.RcvNxt;
  const Seq s(seg.Header.SeqNum);
  if (n == 0) return s < a;
  if (c.PeerFinReceived) return true;  // nothing follows the peer's FIN
  const std::uint32_t w = c.RcvWnd();
  const Seq last = s + (n - 1);
  // Its first or its last byte lies in [a, a + w).
  const bool acceptable = s - a < w || last - a < w;
  if (acceptable) {
    if (a < s) {
      c.EarlyArrivals.Insert(s, seg.Payload, seg.Storage, a + w);
    } else {
      placeInOrder(c, seg, a + w);
      if (c.RcvNxt != a) out.Wake = true;
    }
  }
  return true;
}

}  // namespace tcp::socket
