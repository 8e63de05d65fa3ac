#include "tcp/sender.hpp"

#include <algorithm>

#include "tcp/segment_builder.hpp"
#include "tcp/standard_sender.hpp"
#include "tcp/steps.hpp"
#include "tcp/teardown.hpp"

namespace tcp {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::seconds kProbeInterval = 1s;
constexpr int kMaxRetransmissions = 3;

// Room left in a window after what is in flight; never negative. (Taken modulo 2^16, a window
// smaller than the flight would wrap to nearly 64 KiB and a pass would send far past what the
// peer accepts.)
std::uint32_t RoomIn(std::uint32_t window, std::uint32_t in_flight) {
  return in_flight >= window ? 0 : window - in_flight;
}

std::uint32_t UsableWindow(const MachineData& c) {
  return RoomIn(c.Cc.Window(c.SndWnd), c.InFlightBytes());
}

}  // namespace

ip::PacketBuffer MarshalFromSendRing(MachineData& conn, Seq seq, std::uint32_t n) {
  const wire::OptionBytes options = SegmentOptions(conn);
  const std::size_t header = wire::kTcpHeaderLen + options.Len;
  // The buffer is not zeroed: the ring's bytes, then header and options, fill all of it.
  ip::PacketBuffer out(header + n);
  const std::span<std::uint8_t> segment = out.Transport();
  conn.SendBuffer.CopyOut(seq, segment.subspan(header));
  Seal(conn, SegmentHeader(conn, seq, AckFlags(conn)), options.View(), segment);
  return out;
}

namespace {

// The oldest recorded segment again, without its already acknowledged bytes: those may have
// been overwritten in the ring by newer writes. Requires SentSegments non-empty.
ip::PacketBuffer MarshalOldestSegment(MachineData& conn) {
  const Segment& seg = conn.SentSegments.front();
  const Seq start = SeqMax(conn.SndUna, seg.StartSeq);
  return MarshalFromSendRing(conn, start, seg.EndSeq - start);
}

// The oldest recorded segment goes out again: nothing in flight now gives a round-trip sample.
void MarkRetransmission(MachineData& conn) {
  ++conn.SegmentsResent;
  for (Segment& s : conn.SentSegments) s.NoSample = true;
}

// Loss reaction under "tahoe" (a timeout or a third duplicate acknowledgement): Ssthresh
// becomes half of what was in flight (at least two segments), Cwnd one segment, and sending
// goes back to the oldest unacknowledged byte, to go forward again in slow start. The records
// of what was in flight go; the segments sent again are recorded anew, without round-trip
// samples up to the highest byte sent before.
void RestartFromLoss(MachineData& conn) {
  const Seq highest = conn.HighestSent();
  conn.Cc.Lost(highest - conn.SndUna, conn.SendMss);
  conn.RecoveryPoint = highest;
  conn.SndNxt = conn.SndUna;
  conn.SentSegments.clear();
}

// Congestion window growth and duplicate-ack counting under "tahoe". Returns true when this
// acknowledgement shows a loss outside a recovery (the caller restarts from the oldest
// segment).
bool TahoeOnAck(MachineData& c, const wire::TcpPacket& seg, bool advances) {
  const Seq k(seg.Header.AckNum);
  if (advances) {
    c.Cc.Acknowledged(k - c.SndUna);
    return false;
  }
  const bool duplicate = k == c.SndUna && seg.Header.WindowSize == c.SndWnd &&
                         !c.SentSegments.empty() && seg.Payload.empty() &&
                         (seg.Header.Flags & (wire::kFin | wire::kSyn)) == 0;
  // Duplicates while recovering answer segments sent before the loss already acted on.
  return duplicate && c.Cc.Duplicate(c.RecoveryPoint.has_value());
}

// After AdvanceTo: ends a recovery once its point is acknowledged; before that, an
// acknowledgement short of it shows the next hole, resent at once (without "tahoe": under it
// the slow start from the oldest byte resends).
void RecoverOnAck(MachineData& c, Outbox& out) {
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
void AdvanceTo(MachineData& c, Seq k, util::Clock::time_point now) {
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

}  // namespace

std::uint32_t WaitingToSend(MachineData& c, bool first, util::Clock::time_point now, Outbox& out) {
  const std::uint32_t to_send = c.BytesToBeSent();
  if (to_send == 0 || to_send > c.SendBuffer.Len()) return 0;
  if (first && c.SndWnd == 0) {
    if (!c.ProbeAt) SendProbe(c, now, out);
    return 0;
  }
  return to_send;
}

void SendProbe(MachineData& c, util::Clock::time_point now, Outbox& out) {
  out.Segments.push_back(MarshalFromSendRing(c, c.SndNxt, 1));
  c.ProbeAt = now + kProbeInterval;
}

void SendingPass(MachineData& c, util::Clock::time_point now, Outbox& out, bool full_only) {
  if (c.Standard()) {
    StandardSendingPass(c, now, out, full_only);
    return;
  }
  const SocketState s = c.State;
  if (s != SocketState::Established && s != SocketState::CloseWait) return;
  // The peer took a probe byte that SndNxt never moved past: continue after it.
  if (c.SndNxt < c.SndUna) c.SndNxt = c.SndUna;
  // Data already in flight: its acknowledgement will send the rest.
  const bool hold_tail = full_only && c.InFlightBytes() != 0;
  for (bool first = true;; first = false) {
    const std::uint32_t to_send = WaitingToSend(c, first, now, out);
    if (to_send == 0) return;
    const std::uint32_t u = UsableWindow(c);
    if (u == 0) return;
    const std::uint32_t n = std::min<std::uint32_t>({u, to_send, c.SendMss});
    if (hold_tail && n < c.SendMss) return;
    // Data sent into an empty flight arms the timer: otherwise its loss would go unnoticed
    // until the peer sends something.
    if (c.SentSegments.empty()) SetRTO(c, 1, now);
    // Bytes sent before a loss and now sent again time no round trip.
    const bool again = c.RecoveryPoint && c.SndNxt < *c.RecoveryPoint;
    if (again) ++c.SegmentsResent;
    c.SentSegments.push_back(Segment{c.SndNxt, c.SndNxt + n, now, again});
    out.Segments.push_back(MarshalFromSendRing(c, c.SndNxt, n));
    c.SndNxt += n;
  }
}

void TakeAcknowledgement(MachineData& c, const wire::TcpPacket& seg, util::Clock::time_point now,
                         Outbox& out) {
  if (c.Standard()) {
    StandardTakeAcknowledgement(c, seg, now, out);
    return;
  }
  const Seq k(seg.Header.AckNum);
  // An acknowledgement covers at most what was sent (plus a probe byte, which SndNxt does not
  // count) and never more than was written.
  const bool advances = k > c.SndUna && k <= c.HighestSent() + 1 && k <= c.LastByteWritten + 1;
  const bool fast_retransmit = c.Cc.On() && TahoeOnAck(c, seg, advances);
  if (advances) {
    AdvanceTo(c, k, now);
    RecoverOnAck(c, out);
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

void OnProbeDue(MachineData& c, util::Clock::time_point now, Outbox& out) {
  c.ProbeAt.reset();
  const SocketState s = c.State;
  if (s != SocketState::Established && s != SocketState::CloseWait) return;
  if (c.SndWnd == 0 && c.BytesToBeSent() != 0) {
    if (c.SndNxt < c.SndUna) c.SndNxt = c.SndUna;
    SendProbe(c, now, out);
    return;
  }
  SendingPass(c, now, out);
}

void OnRetransmissionDue(MachineData& c, util::Clock::time_point now, Outbox& out) {
  if (c.Standard()) {
    StandardRetransmissionDue(c, now, out);
    return;
  }
  if (now < c.RetransmitAt || c.SentSegments.empty()) return;
  if (c.RetransmissionCount > kMaxRetransmissions) {
    SetState(c, SocketState::Closed, out);
    out.Report(EventKind::SenderGaveUp);
    return;
  }
  if (c.Cc.On()) {
    RestartFromLoss(c);
    SendingPass(c, now, out);
  } else {
    // Until an acknowledgement covers all that is in flight, each one that falls short resends
    // the next hole (see the receive path): a burst with many losses costs one timeout.
    c.RecoveryPoint = c.HighestSent();
    out.Segments.push_back(MarshalOldestSegment(c));
    MarkRetransmission(c);
  }
  ++c.RetransmissionCount;
  SetRTO(c, c.RetransmissionCount, now);
}

void SetRTO(MachineData& c, int multiplier, util::Clock::time_point now) {
  if (c.Standard()) {
    ArmStandardTimer(c, now);
    return;
  }
  c.RetransmitAt = now + c.Rtt.Rto(multiplier);
}

}  // namespace tcp
