#include "tcp/segment_builder.hpp"

#include "util/netaddr.hpp"
#include "wire/tcp_segment.hpp"

namespace tcp {

namespace {

void FillChecksum(const MachineData& conn, wire::TcpPacket& p) {
  p.Header.Checksum = 0;
  std::vector<std::uint8_t> with_options;
  std::span<const std::uint8_t> summed = p.Payload;
  if (p.Mss) {  // the options are summed as the start of the segment's data
    const auto option = wire::MssOption(*p.Mss);
    with_options.assign(option.begin(), option.end());
    with_options.insert(with_options.end(), p.Payload.begin(), p.Payload.end());
    summed = with_options;
  }
  p.Header.Checksum =
      wire::ComputeTCPChecksum(p.Header, util::Addr::V4(conn.Id.LocalIPAddress).As4(),
                               util::Addr::V4(conn.Id.RemoteIPAddress).As4(), summed);
}

}  // namespace

std::uint8_t AckFlags(const MachineData& conn) {
  const bool fin_out = conn.FinSent && !conn.FinAcked && conn.SndNxt == conn.FinSeq;
  return fin_out ? wire::kFinAck : wire::kAck;
}

wire::TcpPacket CreateTCPPacket(MachineData& conn, Seq seq, std::uint8_t flags,
                                std::span<const std::uint8_t> payload,
                                std::shared_ptr<const void> storage) {
  const std::uint32_t window = conn.RcvWnd();
  conn.RcvWndSent = window;
  wire::TcpPacket p;
  p.Header.SrcPort = conn.Id.LocalPort;
  p.Header.DstPort = conn.Id.RemotePort;
  p.Header.SeqNum = seq.Raw();
  p.Header.AckNum = conn.AckField().Raw();
  p.Header.DataOffset = wire::kTcpHeaderLen;
  p.Header.Flags = flags;
  p.Header.WindowSize = static_cast<std::uint16_t>(window);
  p.Storage = std::move(storage);
  p.Payload = payload;
  FillChecksum(conn, p);
  return p;
}

wire::TcpPacket CreateTCPPacketWithFlags(MachineData& conn, Seq seq, std::uint8_t flags,
                                         std::optional<Seq> ack) {
  wire::TcpPacket p = CreateTCPPacket(conn, seq, flags);
  if (ack) {
    p.Header.AckNum = ack->Raw();
    FillChecksum(conn, p);
  }
  return p;
}

wire::TcpPacket CreateHandshakePacket(MachineData& conn, bool answering) {
  wire::TcpPacket p = CreateTCPPacket(conn, conn.Iss, answering ? wire::kSynAck : wire::kSyn);
  if (conn.StandardPeer && answering) {
    p.Mss = kMaxSegmentPayload;
    p.Header.DataOffset = wire::kTcpHeaderLen + wire::kMssOptionLen;
    FillChecksum(conn, p);
  }
  return p;
}

void Queue(Outbox& out, const wire::TcpPacket& p) {
  out.Segments.push_back(wire::MarshalTcpPacket(p));
}

void QueueAck(MachineData& conn, Outbox& out) {
  Queue(out, CreateTCPPacket(conn, conn.SndNxt, AckFlags(conn)));
}

void QueueOwedAck(MachineData& conn, Outbox& out) {
  out.OwedAck = wire::MarshalTcpPacket(CreateTCPPacket(conn, conn.SndNxt, AckFlags(conn)));
}

}  // namespace tcp
