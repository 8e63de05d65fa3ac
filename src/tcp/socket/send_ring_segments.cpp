#include "tcp/socket/send_ring_segments.hpp"

#include <algorithm>

#include "tcp/socket/segment_builder.hpp"

namespace tcp::socket {

std::vector<std::uint8_t> MarshalFromSendRing(MachineData& conn, std::uint32_t seq,
                                              std::uint32_t n) {
  std::vector<std::uint8_t> out(packet::TcpHeaderLen + n);
  const std::span<std::uint8_t> payload(out.data() + packet::TcpHeaderLen, n);
  conn.SendBuffer.CopyOut(seq, payload);
  const packet::TcpPacket p = CreateTCPPacket(conn, seq, payload);
  packet::EncodeHeader(p.Header, out.data());
  return out;
}

std::vector<std::uint8_t> MarshalOldestSegment(MachineData& conn) {
  const Segment& seg = conn.SentSegmentsMetadata.front();
  const std::uint32_t start =
      SeqGT(conn.OldestUnackedByte, seg.StartSeq) ? conn.OldestUnackedByte : seg.StartSeq;
  return MarshalFromSendRing(conn, start, seg.EndSeq - start);
}

void MarkRetransmission(MachineData& conn) {
  for (Segment& s : conn.SentSegmentsMetadata) s.NoSample = true;
}

void ShrinkCongestionWindow(MachineData& conn) {
  if (conn.Cwnd < conn.Ssthresh) {
    conn.Ssthresh = std::max<std::uint16_t>(conn.Ssthresh / 2, MaxSegmentPayload);
  } else {
    conn.Cwnd = std::max<std::uint16_t>(conn.Cwnd / 2, MaxSegmentPayload);
  }
}

}  // namespace tcp::socket
