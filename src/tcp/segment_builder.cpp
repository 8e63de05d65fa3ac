#include "tcp/segment_builder.hpp"

#include "util/netaddr.hpp"
#include "wire/tcp_checksum.hpp"

namespace tcp::socket {

namespace {

void FillChecksum(const MachineData& conn, packet::TcpPacket& p) {
  p.Header.Checksum = 0;
  std::vector<std::uint8_t> with_options;
  std::span<const std::uint8_t> summed = p.Payload;
  if (p.Mss) {  // the options are summed as the start of the segment's data
    const auto option = packet::MssOption(*p.Mss);
    with_options.assign(option.begin(), option.end());
    with_options.insert(with_options.end(), p.Payload.begin(), p.Payload.end());
    summed = with_options;
  }
  p.Header.Checksum =
      packet::ComputeTCPChecksum(p.Header, util::Addr::V4(conn.Id.LocalIPAddress).As4(),
                                 util::Addr::V4(conn.Id.RemoteIPAddress).As4(), summed);
}

}  // namespace

std::uint8_t AckFlags(const MachineData& conn) {
  const bool fin_out = conn.FinSent && !conn.FinAcked && conn.SndNxt == conn.FinSeq;
  return fin_out ? packet::kFinAck : packet::kAck;
}

packet::TcpPacket CreateTCPPacket(MachineData& conn, Seq seq, std::uint8_t flags,
                                  std::span<const std::uint8_t> payload,
                                  std::shared_ptr<const void> storage) {
  const std::uint32_t window = conn.RcvWnd();
  conn.RcvWndSent = window;
  packet::TcpPacket p;
  p.Header.SrcPort = conn.Id.LocalPort;
  p.Header.DstPort = conn.Id.RemotePort;
  p.Header.SeqNum = seq.Raw();
  p.Header.AckNum = conn.AckField().Raw();
  p.Header.DataOffset = packet::kTcpHeaderLen;
  p.Header.Flags = flags;
  p.Header.WindowSize = static_cast<std::uint16_t>(window);
  p.Storage = std::move(storage);
  p.Payload = payload;
  FillChecksum(conn, p);
  return p;
}

packet::TcpPacket CreateTCPPacketWithFlags(MachineData& conn, Seq seq, std::uint8_t flags,
                                           std::optional<Seq> ack) {
  packet::TcpPacket p = CreateTCPPacket(conn, seq, flags);
  if (ack) {
    p.Header.AckNum = ack->Raw();
    FillChecksum(conn, p);
  }
  return p;
}

packet::TcpPacket CreateHandshakePacket(MachineData& conn, bool answering) {
  packet::TcpPacket p = CreateTCPPacket(conn, conn.Iss, answering ? packet::kSynAck : packet::kSyn);
  if (conn.StandardPeer && answering) {
    p.Mss = kMaxSegmentPayload;
    p.Header.DataOffset = packet::kTcpHeaderLen + packet::kMssOptionLen;
    FillChecksum(conn, p);
  }
  return p;
}

void Queue(Outbox& out, const packet::TcpPacket& p) {
  out.Segments.push_back(packet::Marshal(p));
}

void QueueAck(MachineData& conn, Outbox& out) {
  Queue(out, CreateTCPPacket(conn, conn.SndNxt, AckFlags(conn)));
}

void QueueOwedAck(MachineData& conn, Outbox& out) {
  out.OwedAck = packet::Marshal(CreateTCPPacket(conn, conn.SndNxt, AckFlags(conn)));
}

}  // namespace tcp::socket
