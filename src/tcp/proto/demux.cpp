/*
 * Decides what an arriving TCP segment leads to. TCPPacketHandler decodes the packet, verifies its
 * checksum and looks up the connection by its four numbers; without a match the segment can only
 * reach a listener. With one, dispatch gets an action from ClassifySegment and carries it out.
 * DeliverHeldSegments enters at dispatch with segments kept from earlier, so both paths follow the
 * same rules.
 */
#include "tcp/proto/demux.hpp"

#include <vector>

#include "ipstack/ip.hpp"
#include "ipstack/ipstack.hpp"
#include "tcp/packet/address.hpp"
#include "tcp/packet/checksum.hpp"
#include "tcp/proto/connections.hpp"
#include "tcp/proto/handover.hpp"
#include "tcp/proto/packet_sender.hpp"
#include "tcp/proto/teardown.hpp"
#include "tcp/socket/receiver.hpp"
#include "tcp/socket/segment_builder.hpp"
#include "util/input_batch.hpp"

namespace proto {

using tcp::socket::SocketIdentifier;
using tcp::socket::SocketState;
using tcp::socket::VTCPConn;

const char* DemuxActionName(DemuxAction a) {
  switch (a) {
    case DemuxAction::Drop:
      return "Drop";
    case DemuxAction::HandOver:
      return "HandOver";
    case DemuxAction::ReAck:
      return "ReAck";
    case DemuxAction::PassiveClose:
      return "PassiveClose";
    case DemuxAction::Receive:
      return "Receive";
  }
  return "?";
}

DemuxAction ClassifySegment(const VTCPConn& conn, const packet::TCPHeaderFields& header,
                            bool listening_port) {
  const SocketState state = conn.State.load();
  const std::uint8_t flags = header.Flags;
  // A SYN+ACK is settled completely here, so none reaches the receive path. In ESTABLISHED it is a
  // repeat, which means the peer may have missed our ACK.
  if (flags == packet::SYN_ACK) {
    if (state == SocketState::SynSent) return DemuxAction::HandOver;
    if (state == SocketState::Established) return DemuxAction::ReAck;
    return DemuxAction::Drop;
  }
  // This stands before the FIN test, so while a listener exists the accepting procedure gets data
  // and FINs too. Without a listener, a FIN in this state is dropped and the rest goes to Receive.
  if (state == SocketState::SynReceived && listening_port) return DemuxAction::HandOver;
  if (flags == packet::FIN_ACK) {
    // With AckN at 1000, a FIN numbered 1000 is taken, while one numbered 1200 is dropped because
    // 200 bytes before it are still missing.
    const bool in_order = header.SeqNum == conn.AckN.load();
    if (state == SocketState::Established) {
      return in_order ? DemuxAction::PassiveClose : DemuxAction::Drop;
    }
    if (state == SocketState::FinWait2) return in_order ? DemuxAction::HandOver : DemuxAction::Drop;
    return DemuxAction::Drop;
  }
  // Only the segment numbered FINAckN goes to the waiting close procedure; others in these states
  // fall through to Receive.
  if ((state == SocketState::FinWait1 || state == SocketState::LastAck) &&
      header.SeqNum == conn.FINAckN.load()) {
    return DemuxAction::HandOver;
  }
  return DemuxAction::Receive;
}

namespace {

// The segment keeps the arriving bytes alive on its own; a packet without storage is copied.
packet::TcpPacket OwnedSegment(packet::TcpPacket seg) {
  if (seg.Storage || seg.Payload.empty()) return seg;
  auto copy = std::make_shared<std::vector<std::uint8_t>>(seg.Payload.begin(), seg.Payload.end());
  // The span points at the vector's own bytes, which stay in place when the shared pointer is
  // moved into Storage.
  seg.Payload = std::span<const std::uint8_t>(*copy);
  seg.Storage = std::move(copy);
  return seg;
}

void reAck(const VTCPConn& conn) {
  std::uint32_t seq;
  {
    // The lock covers only the copy of SeqN and is released before the segment is built and sent.
    std::shared_lock<std::shared_mutex> lk(conn.SendingFieldsMtx);
    seq = conn.SeqN;
  }
  tcp::socket::EmitTCPPacket(conn, tcp::socket::CreateTCPPacket(conn, seq));
}

void toListener(info::NodeInfo& node, const SocketIdentifier& id,
                const packet::TCPHeaderFields& header) {
  // Without a connection only a bare SYN counts; anything else is dropped without an answer.
  if (header.Flags != packet::SYN) return;
  std::shared_ptr<tcp::socket::VTCPListener> listener =
      node.SocketTable.ListenerOnPort(id.LocalPort);
  // A closed queue (listener being closed) or a full one refuses: the client retries its SYN.
  if (listener) listener->ClientInfoChan.TrySend(tcp::socket::TCPClientInfo{id, header});
}

// The rules applied to a segment of a known connection.
void dispatch(info::NodeInfo& node, const std::shared_ptr<VTCPConn>& conn, packet::TcpPacket seg) {
  // Looked up afresh for every segment, since a listener opened or closed in between changes how a
  // SYN_RECEIVED connection is classified.
  const bool listening = node.SocketTable.ListenerOnPort(conn->LocalPort) != nullptr;
  switch (ClassifySegment(*conn, seg.Header, listening)) {
    case DemuxAction::Drop:
      return;
    case DemuxAction::HandOver:
      // With no procedure open (it has returned) the segment is dropped.
      OfferHandOver(*conn, std::move(seg));
      return;
    case DemuxAction::ReAck:
      reAck(*conn);
      return;
    case DemuxAction::PassiveClose:
      StartPassiveClose(node, conn, std::move(seg));
      return;
    case DemuxAction::Receive:
      tcp::socket::HandlePacket(*conn, seg);
      return;
  }
}

}  // namespace

void TCPPacketHandler(ipstack::IPPacket& packet, info::NodeInfo& node) {
  DeliveringScope delivering;
  std::optional<packet::TcpPacket> decoded =
      packet::UnmarshalTcpPacket(packet.Payload, packet.Storage);
  if (!decoded) return;
  auto [src, src_err] = packet::Ip2int(packet.Header.Src);
  auto [dst, dst_err] = packet::Ip2int(packet.Header.Dst);
  if (src_err || dst_err) return;
  // The TCP checksum also covers both IP addresses, so they have to be converted first.
  if (!packet::VerifyTCPChecksum(decoded->Header, packet::IntToBytes(src), packet::IntToBytes(dst),
                                 decoded->Payload)) {
    return;
  }
  // Done after the checksum test, so a damaged packet never costs a copy.
  packet::TcpPacket seg = OwnedSegment(std::move(*decoded));
  // The packet's destination is this node's side, so it fills the local half of the identifier.
  const SocketIdentifier id{dst, seg.Header.DstPort, src, seg.Header.SrcPort};

  std::shared_ptr<VTCPConn> conn = MatchConnection(node, id);
  if (!conn) {
    toListener(node, id, seg.Header);
    return;
  }
  dispatch(node, conn, std::move(seg));
}

void DeliverHeldSegments(info::NodeInfo& node, const std::shared_ptr<VTCPConn>& conn,
                         std::vector<packet::TcpPacket> segs) {
  if (segs.empty()) return;
  // Captures segs by reference and moves the segments out in their stored order. Each is
  // classified only when its turn comes, so it sees the state its predecessors left.
  auto deliver = [&] {
    DeliveringScope delivering;
    util::InputBatch batch;
    for (packet::TcpPacket& seg : segs) dispatch(node, conn, std::move(seg));
  };
  if (node.Api != nullptr) {
    node.Api->RunAsInput(deliver);
  } else {
    deliver();
  }
}

}  // namespace proto
