#include "tcp/socket/send_ring_segments.hpp"

#include <algorithm>

#include "tcp/socket/segment_builder.hpp"

namespace tcp::socket {

std::vector<std::uint8_t> MarshalFromSendRing(MachineData& conn, Seq seq, std::uint32_t n) {
  std::vector<std::uint8_t> out(packet::TcpHeaderLen + n);
  const std::span<std::uint8_t> payload(out.data() + packet::TcpHeaderLen, n);
  conn.SendBuffer.CopyOut(seq, payload);
  const packet::TcpPacket p = CreateTCPPacket(conn, seq, payload);
  packet::EncodeHeader(p.Header, out.data());
  return out;
}

std::vector<std::uint8_t> MarshalOldestSegment(MachineData& conn) {
  const Segment& seg = conn.SentSegments.front();
  const Seq start = SeqMax(conn.SndUna, seg.StartSeq);
  return MarshalFromSendRing(conn, start, seg.EndSeq - start);
}

void MarkRetransmission(MachineData& conn) {
  for (Segment& s : conn.SentSegments) s.NoSample = true;
}

void RestartFromLoss(MachineData& conn) {
  const Seq highest = conn.HighestSent();
  const std::uint32_t flight = highest - conn.SndUna;
  const std::uint32_t floor = 2u * conn.SendMss;
  conn.Ssthresh = static_cast<std::uint16_t>(
      std::min<std::uint32_t>(std::max<std::uint32_t>(flight / 2, floor), 65535));
  conn.Cwnd = conn.SendMss;
  conn.BytesAcknowledged = 0;
  conn.RecoveryPoint = highest;
  conn.SndNxt = conn.SndUna;
  conn.SentSegments.clear();
}

}  // namespace tcp::socket
