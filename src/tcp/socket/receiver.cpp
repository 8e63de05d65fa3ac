#include "tcp/socket/receiver.hpp"

#include <algorithm>

#include "tcp/socket/segment_builder.hpp"
#include "tcp/socket/send_ring_segments.hpp"
#include "tcp/socket/sender.hpp"

namespace tcp::socket {

namespace {

constexpr double kAlpha = 0.9;
// Held out-of-order segments per connection; beyond this new ones are answered but not kept.
constexpr std::size_t kMaxEarlyArrivals = 1024;

// Congestion window growth and duplicate-ack counting under "tahoe". Returns true when this
// acknowledgement is the third duplicate (the caller resends the oldest segment).
bool tahoeOnAck(VTCPConn& c, const packet::TcpPacket& seg, bool advances) {
  const std::uint32_t k = seg.Header.AckNum;
  if (advances) {
    c.BytesAcknowledged =
        static_cast<std::uint16_t>(c.BytesAcknowledged + (k - c.OldestUnackedByte));
    if (c.BytesAcknowledged >= c.Cwnd) {
      // Grows by doubling below Ssthresh, by one segment above; saturates instead of wrapping.
      const std::uint32_t grown = c.Cwnd < c.Ssthresh ? 2u * c.Cwnd : c.Cwnd + MaxSegmentPayload;
      c.Cwnd = static_cast<std::uint16_t>(std::min<std::uint32_t>(grown, 65535));
      c.BytesAcknowledged = static_cast<std::uint16_t>(c.BytesAcknowledged - c.Cwnd);
      c.DuplicateAckCount = 0;
    }
    return false;
  }
  const bool duplicate = k == c.OldestUnackedByte && seg.Header.WindowSize == c.ReceiverWindow &&
                         !c.SentSegmentsMetadata.empty() && seg.Payload.empty() &&
                         (seg.Header.Flags & (packet::FIN | packet::SYN)) == 0;
  if (!duplicate) return false;
  if (c.DuplicateAckCount++ != 2) return false;
  ShrinkCongestionWindow(c);
  return true;
}

// Advances OldestUnackedByte to k and drops the wholly acknowledged segment records, sampling
// the round trip of the one that ends exactly at k.
void takeAcknowledgement(VTCPConn& c, std::uint32_t k) {
  c.OldestUnackedByte = k;
  auto& segs = c.SentSegmentsMetadata;
  while (!segs.empty() && SeqLE(segs.front().EndSeq, k)) {
    if (segs.front().EndSeq == k)
      c.SRTT = SmoothedRTT(c.SRTT, util::Clock::now() - segs.front().SentTimestamp);
    segs.pop_front();
  }
}

// Acknowledgement side, peer window and timer, all under one hold of SendingFieldsMtx.
// Returns the acknowledgement's effects the caller acts on after releasing the lock.
struct AckOutcome {
  bool advanced = false;
  bool window_opened = false;
  bool more_to_send = false;
  std::uint32_t seq_n = 0;
  std::vector<std::uint8_t> fast_retransmit;
};

AckOutcome handleAcknowledgement(VTCPConn& c, const packet::TcpPacket& seg) {
  AckOutcome out;
  const std::uint32_t k = seg.Header.AckNum;
  std::unique_lock<std::shared_mutex> lk(c.SendingFieldsMtx);
  // An acknowledgement can cover at most what was sent (plus a probe byte, which SeqN does not
  // count) and never more than was written.
  const bool advances =
      SeqGT(k, c.OldestUnackedByte) && SeqLE(k, c.SeqN + 1) && SeqLE(k, c.LastByteWritten + 1);
  if (c.Tahoe() && tahoeOnAck(c, seg, advances)) out.fast_retransmit = MarshalOldestSegment(c);
  if (advances) {
    takeAcknowledgement(c, k);
    out.advanced = true;
  }
  out.window_opened = seg.Header.WindowSize > c.ReceiverWindow;
  c.ReceiverWindow = seg.Header.WindowSize;
  c.RetransmissionCount = 1;
  SetRTOLocked(c, 1);
  out.more_to_send = c.LastByteWritten + 1 != c.SeqN;
  out.seq_n = c.SeqN;
  return out;
}

// Copies in-order data at AckN, then whatever held segments it makes contiguous; nothing goes
// past right_edge. Publishes AckN once the bytes are in the ring.
void takeData(VTCPConn& c, const packet::TcpPacket& seg, std::uint32_t right_edge) {
  std::uint32_t ack = c.AckN.load();
  const std::uint32_t s = seg.Header.SeqNum;
  auto place = [&](std::span<const std::uint8_t> data, std::uint32_t start) {
    const std::uint32_t from = ack - start;
    const std::uint32_t end = std::min<std::uint32_t>(start + data.size() - ack, right_edge - ack);
    c.ReceiveBuffer.Put(data.subspan(from, end), ack);
    ack += end;
  };
  place(seg.Payload, s);
  auto& held = c.EarlyArrivalQueue;
  while (!held.empty() && ack != right_edge) {
    const EarlyArrival& h = held.front();
    if (SeqLE(h.StartSeq, ack) && SeqLT(ack, h.EndSeq)) {
      place(h.Data, h.StartSeq);
      held.pop_front();
    } else if (SeqLE(h.EndSeq, ack)) {
      held.pop_front();
    } else {
      break;
    }
  }
  c.AckN.store(ack);
}

void holdEarlyArrival(VTCPConn& c, const packet::TcpPacket& seg) {
  auto& held = c.EarlyArrivalQueue;
  if (held.size() >= kMaxEarlyArrivals) return;
  const std::uint32_t s = seg.Header.SeqNum;
  auto pos = std::find_if(held.begin(), held.end(),
                          [s](const EarlyArrival& h) { return SeqGT(h.StartSeq, s); });
  EarlyArrival early{s, static_cast<std::uint32_t>(s + seg.Payload.size()), seg.Storage,
                     seg.Payload, seg.Header.Flags};
  if (!early.Storage) {
    // The caller does not share the bytes' owner: keep a copy.
    auto copy = std::make_shared<std::vector<std::uint8_t>>(seg.Payload.begin(), seg.Payload.end());
    early.Data = *copy;
    early.Storage = std::move(copy);
  }
  held.insert(pos, std::move(early));
}

}  // namespace

std::chrono::nanoseconds SmoothedRTT(std::chrono::nanoseconds srtt,
                                     std::chrono::nanoseconds sample) {
  if (srtt == InitialSRTT) return sample;
  const double smoothed = kAlpha * static_cast<double>(srtt.count()) +
                          (1 - kAlpha) * static_cast<double>(sample.count());
  return std::chrono::nanoseconds(static_cast<std::int64_t>(smoothed));
}

void HandlePacket(VTCPConn& c, const packet::TcpPacket& seg) {
  AckOutcome ack = handleAcknowledgement(c, seg);
  if (!ack.fast_retransmit.empty()) c.Emit(MakeSendRequest(c, std::move(ack.fast_retransmit)));
  if (ack.advanced) c.NotifyWaiters();
  // Room in the peer's window may have opened for data that is still waiting.
  if ((ack.advanced || ack.window_opened) && ack.more_to_send) c.TriggerSendChan.TrySend(true);

  const std::uint32_t n = static_cast<std::uint32_t>(seg.Payload.size());
  if (n == 0) return;

  const std::uint32_t a = c.AckN.load();
  const std::uint32_t w = c.AdvertisedWindow();
  const std::uint32_t s = seg.Header.SeqNum;
  const std::uint32_t e = s + n;
  const bool acceptable = (s - a) < w || (e - 1 - a) < w;
  if (acceptable) {
    if (SeqLT(a, s)) {
      holdEarlyArrival(c, seg);
    } else {
      takeData(c, seg, a + w);
      c.NotifyWaiters();
    }
  }
  EmitTCPPacket(c, CreateTCPPacket(c, ack.seq_n));
}

}  // namespace tcp::socket
