// The demultiplexer of arriving segments and the passive open of clients.
#include <vector>

#include "ip/packet.hpp"
#include "tcp/node_info.hpp"
#include "util/netaddr.hpp"
#include "wire/tcp_segment.hpp"

namespace tcp {

namespace {

// The segment keeps the arriving bytes alive on its own; a packet without storage is copied.
wire::TcpPacket OwnedSegment(wire::TcpPacket seg) {
  if (seg.Storage || seg.Payload.empty()) return seg;
  auto copy = std::make_shared<std::vector<std::uint8_t>>(seg.Payload.begin(), seg.Payload.end());
  seg.Payload = std::span<const std::uint8_t>(*copy);
  seg.Storage = std::move(copy);
  return seg;
}

}  // namespace

bool NodeInfo::ToListener(const SocketIdentifier& id, const wire::TcpPacket& seg) {
  std::shared_ptr<tcp::VTCPListener> listener = table_.ListenerOnPort(id.LocalPort);
  // A listener that admits nothing more (a file receive serving its one client) refuses as
  // if nothing listened.
  if (!listener || !listener->Admitting()) return false;
  if ((seg.Header.Flags & wire::kControlBits) != wire::kSyn) {
    return OpenFromCookie(listener, id, seg);
  }
  OpenForClient(listener, id, seg);
  return true;
}

void NodeInfo::TCPPacketHandler(ip::IPPacket& packet) {
  // IPv4 headers carry IPv4 addresses only.
  const util::Addr& src = packet.Header.Src;
  const util::Addr& dst = packet.Header.Dst;
  std::optional<wire::TcpPacket> decoded =
      wire::UnmarshalTcpPacket(packet.Payload, src.As4(), dst.As4(), packet.Storage);
  if (!decoded) return;
  const wire::TcpPacket seg = OwnedSegment(std::move(*decoded));
  const SocketIdentifier id{dst.V4Int(), seg.Header.DstPort, src.V4Int(), seg.Header.SrcPort};

  std::shared_ptr<VTCPConn> conn = table_.MatchConn(id);
  if (!conn) {
    // A standard stack is told at once that nothing is here (RFC 9293 3.10.7.1); a node's
    // segment is dropped quietly, and a connecting node retries on its schedule.
    if (!ToListener(id, seg) && wire::CarriesOptions(seg.Header)) {
      AnswerWithReset(id, seg);
    }
    return;
  }
  // The accept of a listener that was closed meanwhile takes nothing more.
  if (conn->State() == SocketState::SynReceived && !table_.IsPortBound(id.LocalPort)) {
    return;
  }
  Drive(conn, [&seg](tcp::Machine& m, util::Clock::time_point now, tcp::Outbox& out) {
    m.Segment(seg, now, out);
  });
}

void NodeInfo::OpenForClient(const std::shared_ptr<VTCPListener>& listener,
                             const tcp::SocketIdentifier& id, const wire::TcpPacket& syn) {
  // A full backlog keeps nothing more: not even a SID is taken for a SYN that may be forged.
  if (!listener->HasHalfOpenRoom()) {
    AnswerWithCookie(listener, id, syn);
    return;
  }
  const tcp::PeerDialect peer = tcp::PeerDialect::Of(syn);
  auto conn = std::make_shared<VTCPConn>(table_.GetNewSID(), id, IsnFor(id), syn.Header.SeqNum,
                                         peer, peer.AnswerProfile());
  conn->M.SetCongestionControl(Defaults.Congestion);
  conn->Listener = listener;
  // Another interface's reader delivered the same SYN first: that client has its connection.
  if (!table_.AddConn(conn)) return;
  if (!listener->AddHalfOpen(conn)) {
    RemoveConnection(conn);
    // Closed meanwhile: nothing listens. Otherwise the backlog filled meanwhile.
    if (listener->Admitting()) AnswerWithCookie(listener, id, syn);
    return;
  }
  Drive(conn,
        [](tcp::Machine& m, util::Clock::time_point now, tcp::Outbox& out) { m.Open(now, out); });
}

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

void NodeInfo::AnswerWithReset(const tcp::SocketIdentifier& id, const wire::TcpPacket& seg) {
  const std::optional<wire::TCPHeaderFields> rst = ResetFor(id, seg);
  if (!rst) return;
  tcp::SendPacketRequest req;
  req.Dest = util::Addr::V4(id.RemoteIPAddress);
  req.Payload = ip::PacketBuffer(wire::kTcpHeaderLen);
  wire::EncodeTcpSegment(*rst, {}, util::Addr::V4(id.LocalIPAddress).As4(),
                         util::Addr::V4(id.RemoteIPAddress).As4(), req.Payload.Transport());
  Emit(std::move(req));
}

}  // namespace tcp
