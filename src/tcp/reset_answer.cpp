#include "tcp/reset_answer.hpp"

#include "tcp/packet_sender.hpp"
#include "util/netaddr.hpp"
#include "wire/tcp_checksum.hpp"

namespace proto {

std::optional<packet::TcpPacket> ResetFor(const tcp::socket::SocketIdentifier& id,
                                          const packet::TcpPacket& seg) {
  const std::uint8_t flags = seg.Header.Flags;
  if (flags & packet::kRst) return std::nullopt;  // a reset is never answered
  packet::TcpPacket rst;
  rst.Header.SrcPort = id.LocalPort;
  rst.Header.DstPort = id.RemotePort;
  rst.Header.DataOffset = packet::kTcpHeaderLen;
  if (flags & packet::kAck) {
    rst.Header.SeqNum = seg.Header.AckNum;
    rst.Header.Flags = packet::kRst;
  } else {
    // SYN and FIN each occupy one sequence number.
    const std::uint32_t occupied = static_cast<std::uint32_t>(seg.Payload.size()) +
                                   ((flags & packet::kSyn) ? 1u : 0u) +
                                   ((flags & packet::kFin) ? 1u : 0u);
    rst.Header.AckNum = seg.Header.SeqNum + occupied;
    rst.Header.Flags = packet::kRst | packet::kAck;
  }
  rst.Header.Checksum =
      packet::ComputeTCPChecksum(rst.Header, util::Addr::V4(id.LocalIPAddress).As4(),
                                 util::Addr::V4(id.RemoteIPAddress).As4(), {});
  return rst;
}

void AnswerWithReset(info::NodeInfo& node, const tcp::socket::SocketIdentifier& id,
                     const packet::TcpPacket& seg) {
  std::optional<packet::TcpPacket> rst = ResetFor(id, seg);
  if (!rst) return;
  packet::SendPacketRequest req;
  req.Dest = util::Addr::V4(id.RemoteIPAddress);
  req.Payload = packet::Marshal(*rst);
  Emit(node, std::move(req));
}

}  // namespace proto
