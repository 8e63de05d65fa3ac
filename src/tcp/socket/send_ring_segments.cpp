/*
 * Builds segments from bytes still in the send ring and updates the send state after a loss.
 * MarshalOldestSegment reads the records that RestartFromLoss clears, so it cannot follow it
 * directly.
 */
#include "tcp/socket/send_ring_segments.hpp"

#include <algorithm>

#include "tcp/socket/segment_builder.hpp"

namespace tcp::socket {

std::vector<std::uint8_t> MarshalFromSendRing(MachineData& conn, Seq seq, std::uint32_t n) {
  std::vector<std::uint8_t> out(packet::TcpHeaderLen + n);
  const std::span<std::uint8_t> payload(out.data() + packet::TcpHeaderLen, n);
  conn.SendBuffer.CopyOut(seq, payload);
  // The payload must already be copied into out, because the checksum is computed over it here.
  const packet::TcpPacket p = CreateTCPPacket(conn, seq, AckFlags(conn), payload);
  packet::EncodeHeader(p.Header, out.data());
  return out;
}

std::vector<std::uint8_t> MarshalOldestSegment(MachineData& conn) {
  const Segment& seg = conn.SentSegments.front();
  // A record of 1000 to 2360 with SndUna at 1500 yields 860 bytes from 1500.
  const Seq start = SeqMax(conn.SndUna, seg.StartSeq);
  return MarshalFromSendRing(conn, start, seg.EndSeq - start);
}

void MarkRetransmission(MachineData& conn) {
  for (Segment& s : conn.SentSegments) s.NoSample = true;
}

void RestartFromLoss(MachineData& conn) {
  // Taken before SndNxt goes back, so it still marks the end of what was sent.
  const Seq highest = conn.HighestSent();
  conn.Cc.Lost(highest - conn.SndUna, conn.SendMss);
  conn.RecoveryPoint = highest;
  conn.SndNxt = conn.SndUna;
  conn.SentSegments.clear();
}

}  // namespace tcp::socket
