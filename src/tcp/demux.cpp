#include "tcp/demux.hpp"

#include <vector>

#include "ip/packet.hpp"
#include "tcp/connections.hpp"
#include "tcp/driver.hpp"
#include "tcp/open_calls.hpp"
#include "tcp/reset_answer.hpp"
#include "tcp/syn_flood.hpp"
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

// A client's SYN to a listening port opens a connection for it, and so does the ACK of a SYN
// answered with a cookie. False when no listener takes the segment.
bool ToListener(tcp::NodeInfo& node, const SocketIdentifier& id, const wire::TcpPacket& seg) {
  std::shared_ptr<tcp::VTCPListener> listener = node.SocketTable.ListenerOnPort(id.LocalPort);
  // A listener that admits nothing more (a file receive serving its one client) refuses as
  // if nothing listened.
  if (!listener || !listener->Admitting()) return false;
  if ((seg.Header.Flags & wire::kControlBits) != wire::kSyn) {
    return OpenFromCookie(node, listener, id, seg);
  }
  OpenForClient(node, listener, id, seg);
  return true;
}

}  // namespace

void TCPPacketHandler(ip::IPPacket& packet, tcp::NodeInfo& node) {
  // IPv4 headers carry IPv4 addresses only.
  const util::Addr& src = packet.Header.Src;
  const util::Addr& dst = packet.Header.Dst;
  std::optional<wire::TcpPacket> decoded =
      wire::UnmarshalTcpPacket(packet.Payload, src.As4(), dst.As4(), packet.Storage);
  if (!decoded) return;
  const wire::TcpPacket seg = OwnedSegment(std::move(*decoded));
  const SocketIdentifier id{dst.V4Int(), seg.Header.DstPort, src.V4Int(), seg.Header.SrcPort};

  std::shared_ptr<VTCPConn> conn = MatchConnection(node, id);
  if (!conn) {
    // A standard stack is told at once that nothing is here (RFC 9293 3.10.7.1); a node's
    // segment is dropped quietly, and a connecting node retries on its schedule.
    if (!ToListener(node, id, seg) && wire::CarriesOptions(seg.Header)) {
      AnswerWithReset(node, id, seg);
    }
    return;
  }
  // The accept of a listener that was closed meanwhile takes nothing more.
  if (conn->State() == SocketState::SynReceived && !node.SocketTable.IsPortBound(id.LocalPort)) {
    return;
  }
  Drive(node, conn, [&seg](tcp::Machine& m, util::Clock::time_point now, tcp::Outbox& out) {
    m.Segment(seg, now, out);
  });
}

}  // namespace tcp
