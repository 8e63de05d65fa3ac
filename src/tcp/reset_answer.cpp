#include "tcp/reset_answer.hpp"

#include "tcp/driver.hpp"
#include "util/netaddr.hpp"
#include "wire/tcp_segment.hpp"

namespace tcp {

std::optional<wire::TCPHeaderFields> ResetFor(const tcp::SocketIdentifier& id,
                                              const wire::TcpPacket& seg) {
  const std::uint8_t flags = seg.Header.Flags;
  if (flags & wire::kRst) return std::nullopt;  // a reset is never answered
  wire::TCPHeaderFields rst;
  rst.SrcPort = id.LocalPort;
  rst.DstPort = id.RemotePort;
  rst.DataOffset = wire::kTcpHeaderLen;
  if (flags & wire::kAck) {
    rst.SeqNum = seg.Header.AckNum;
    rst.Flags = wire::kRst;
  } else {
    // SYN and FIN each occupy one sequence number.
    const std::uint32_t occupied = static_cast<std::uint32_t>(seg.Payload.size()) +
                                   ((flags & wire::kSyn) ? 1u : 0u) +
                                   ((flags & wire::kFin) ? 1u : 0u);
    rst.AckNum = seg.Header.SeqNum + occupied;
    rst.Flags = wire::kRst | wire::kAck;
  }
  return rst;
}

void AnswerWithReset(tcp::NodeInfo& node, const tcp::SocketIdentifier& id,
                     const wire::TcpPacket& seg) {
  const std::optional<wire::TCPHeaderFields> rst = ResetFor(id, seg);
  if (!rst) return;
  tcp::SendPacketRequest req;
  req.Dest = util::Addr::V4(id.RemoteIPAddress);
  req.Payload = ip::PacketBuffer(wire::kTcpHeaderLen);
  wire::EncodeTcpSegment(*rst, {}, util::Addr::V4(id.LocalIPAddress).As4(),
                         util::Addr::V4(id.RemoteIPAddress).As4(), req.Payload.Transport());
  Emit(node, std::move(req));
}

}  // namespace tcp
