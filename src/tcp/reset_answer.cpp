#include "tcp/reset_answer.hpp"

#include "tcp/driver.hpp"
#include "util/netaddr.hpp"
#include "wire/tcp_segment.hpp"

namespace tcp {

std::optional<wire::TcpPacket> ResetFor(const tcp::SocketIdentifier& id,
                                        const wire::TcpPacket& seg) {
  const std::uint8_t flags = seg.Header.Flags;
  if (flags & wire::kRst) return std::nullopt;  // a reset is never answered
  wire::TcpPacket rst;
  rst.Header.SrcPort = id.LocalPort;
  rst.Header.DstPort = id.RemotePort;
  rst.Header.DataOffset = wire::kTcpHeaderLen;
  if (flags & wire::kAck) {
    rst.Header.SeqNum = seg.Header.AckNum;
    rst.Header.Flags = wire::kRst;
  } else {
    // SYN and FIN each occupy one sequence number.
    const std::uint32_t occupied = static_cast<std::uint32_t>(seg.Payload.size()) +
                                   ((flags & wire::kSyn) ? 1u : 0u) +
                                   ((flags & wire::kFin) ? 1u : 0u);
    rst.Header.AckNum = seg.Header.SeqNum + occupied;
    rst.Header.Flags = wire::kRst | wire::kAck;
  }
  rst.Header.Checksum =
      wire::ComputeTCPChecksum(rst.Header, util::Addr::V4(id.LocalIPAddress).As4(),
                               util::Addr::V4(id.RemoteIPAddress).As4(), {});
  return rst;
}

void AnswerWithReset(tcp::NodeInfo& node, const tcp::SocketIdentifier& id,
                     const wire::TcpPacket& seg) {
  std::optional<wire::TcpPacket> rst = ResetFor(id, seg);
  if (!rst) return;
  tcp::SendPacketRequest req;
  req.Dest = util::Addr::V4(id.RemoteIPAddress);
  req.Payload = wire::MarshalTcpPacket(*rst);
  Emit(node, std::move(req));
}

}  // namespace tcp
