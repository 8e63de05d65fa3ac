#include "tcp/proto/open_calls.hpp"

#include <vector>

#include "ipstack/ipstack.hpp"
#include "tcp/packet/address.hpp"
#include "tcp/proto/connections.hpp"
#include "tcp/proto/demux.hpp"
#include "tcp/proto/errors.hpp"
#include "tcp/proto/handover.hpp"
#include "tcp/proto/isn_generator.hpp"
#include "tcp/proto/packet_sender.hpp"
#include "tcp/proto/timing.hpp"
#include "tcp/socket/segment_builder.hpp"
#include "tcp/socket/sender.hpp"
#include "util/logging.hpp"
#include "util/output.hpp"
#include "util/strfmt.hpp"

namespace proto {

using tcp::socket::SocketState;
using tcp::socket::VTCPConn;
using tcp::socket::VTCPListener;

namespace {

// Builds the handshake segment of the current state and counts it as sequence number `isn`:
// the first data byte is isn + 1.
std::vector<std::uint8_t> takeHandshakeSegment(VTCPConn& c, std::uint32_t isn) {
  std::vector<std::uint8_t> bytes = packet::Marshal(tcp::socket::CreateTCPPacket(c, isn));
  std::unique_lock<std::shared_mutex> lk(c.SendingFieldsMtx);
  c.LastByteWritten = isn;
  c.SeqN = isn + 1;
  c.OldestUnackedByte = isn + 1;
  return bytes;
}

void send(const VTCPConn& c, const std::vector<std::uint8_t>& bytes) {
  c.Emit(tcp::socket::MakeSendRequest(c, bytes));
}

// Takes the peer's handshake answer: the next byte expected follows `seq`.
void takePeerStart(VTCPConn& c, std::uint32_t next_expected, std::uint16_t window) {
  c.AckN.store(next_expected);
  c.LastByteRead.store(next_expected - 1);
  std::unique_lock<std::shared_mutex> lk(c.SendingFieldsMtx);
  c.ReceiverWindow = window;
}

std::uint32_t seqN(const VTCPConn& c) {
  std::shared_lock<std::shared_mutex> lk(c.SendingFieldsMtx);
  return c.SeqN;
}

// Waits for a segment with exactly `flags` during attempt i. Other segments restart the
// attempt's full wait. False when the wait ends first.
bool awaitFlags(HandOverGuard& handover, std::uint8_t flags, int attempt, packet::TcpPacket& out) {
  auto deadline = util::Clock::now() + RetryWait(attempt);
  while (handover.AwaitUntil(out, deadline)) {
    if (out.Header.Flags == flags) return true;
    deadline = util::Clock::now() + RetryWait(attempt);
  }
  return false;
}

// The client is established once it has sent its ACK and may send data at once. When that ACK
// is lost, its first data segment completes the handshake here, and the segments behind it
// waited in the hand-over. All of them go to the receive path now instead of being dropped:
// otherwise a whole window would be lost and come back one retransmission at a time.
void receiveEarlyData(info::NodeInfo& node, const std::shared_ptr<VTCPConn>& conn,
                      HandOverGuard& handover, packet::TcpPacket ack) {
  std::vector<packet::TcpPacket> early;
  if (!ack.Payload.empty()) early.push_back(std::move(ack));
  for (packet::TcpPacket seg; handover.TryTake(seg);) early.push_back(std::move(seg));
  DeliverHeldSegments(node, conn, std::move(early));
}

}  // namespace

std::pair<std::shared_ptr<VTCPListener>, util::Error> VListen(std::uint16_t port,
                                                              info::NodeInfo& node) {
  if (node.SocketTable.IsPortBound(port)) return {nullptr, ErrPortInUse};
  auto listener = std::make_shared<VTCPListener>(node.SocketTable.GetNewSID(), port);
  if (!node.SocketTable.AddListener(listener)) return {nullptr, ErrPortInUse};
  return {listener, {}};
}

void AcceptAllConnections(std::shared_ptr<VTCPListener> listener, info::NodeInfo& node) {
  for (;;) {
    auto [conn, err] = VAccept(*listener, node);
    if (err == ErrConnectionClosed) return;
    if (err) {
      util::slog::Warn("VAccept error: " + err.Text());
      continue;
    }
    util::Printf("New connection on socket %d => created new socket %d\n", listener->SID,
                 conn->SID);
  }
}

std::pair<std::shared_ptr<VTCPConn>, util::Error> VAccept(VTCPListener& listener,
                                                          info::NodeInfo& node) {
  std::optional<tcp::socket::TCPClientInfo> client = listener.ClientInfoChan.Recv();
  if (!client) return {nullptr, ErrConnectionClosed};
  const tcp::socket::SocketIdentifier& id = client->Identifier;
  const std::uint32_t isn =
      CurrentISN(id.LocalIPAddress, id.LocalPort, id.RemoteIPAddress, id.RemotePort);
  std::shared_ptr<VTCPConn> conn = tcp::socket::CreateVTCPConn(
      node.SocketTable.GetNewSID(), id.LocalIPAddress, id.LocalPort, id.RemoteIPAddress,
      id.RemotePort, SocketState::SynReceived, isn, client->Header.SeqNum + 1, MakeEmitter(node));
  node.SocketTable.AddConn(conn);
  HandOverGuard handover(conn);
  const std::vector<std::uint8_t> syn_ack = takeHandshakeSegment(*conn, isn);
  send(*conn, syn_ack);

  for (int i = 0; i < kRetryAttempts; ++i) {
    packet::TcpPacket ack;
    if (awaitFlags(handover, packet::ACK, i, ack)) {
      takePeerStart(*conn, ack.Header.SeqNum, ack.Header.WindowSize);
      conn->SetState(SocketState::Established);
      tcp::socket::StartSender(conn);
      receiveEarlyData(node, conn, handover, std::move(ack));
      return {conn, {}};
    }
    util::slog::Warn(util::Sprintf("VConnect retry attempt: %d\n", i));
    if (i < kRetryAttempts - 1) send(*conn, syn_ack);
  }
  // Stays listed in SYN_RECEIVED; no sender will ever run for it.
  MarkSenderGone(*conn);
  return {nullptr, ErrDestHostUnreachable};
}

std::optional<std::uint16_t> GetNewPort(info::NodeInfo& node) {
  // A listening port is skipped so that a connection to the node's own listener never has the
  // same four numbers from both ends.
  return node.EphemeralPorts.Take(
      [&node](std::uint16_t port) { return node.SocketTable.IsPortBound(port); });
}

std::pair<std::uint16_t, util::Error> VConnect(const std::string& address, std::uint16_t port,
                                               info::NodeInfo& node) {
  const std::optional<util::Addr> dest = util::Addr::Parse(address);
  if (!dest) return {0, ErrNoRouteToHost};
  util::Addr source = util::Addr::V4(0);
  if (node.Api != nullptr) source = node.Api->GetSourceAddrForDest(*dest).first;

  const std::optional<std::uint16_t> local_port = GetNewPort(node);
  if (!local_port) return {0, ErrNoFreePort};
  auto [src_int, src_err] = packet::Ip2int(source);
  if (src_err) {
    node.EphemeralPorts.Release(*local_port);
    return {0, ErrInvalidIPAddress};
  }
  auto [dst_int, dst_err] = packet::Ip2int(*dest);
  if (dst_err) {
    node.EphemeralPorts.Release(*local_port);
    return {0, ErrNoRouteToHost};
  }

  const std::uint16_t sid = node.SocketTable.GetNewSID();
  node.EphemeralPorts.SetOwner(*local_port, sid);
  std::shared_ptr<VTCPConn> conn = tcp::socket::CreateVTCPConn(
      sid, src_int, *local_port, dst_int, port, SocketState::SynSent,
      CurrentISN(src_int, *local_port, dst_int, port), 0, MakeEmitter(node));
  node.SocketTable.AddConn(conn);
  if (EstablishThreeWayHandshake(node, conn, address) == 1) {
    tcp::socket::StartSender(conn);
    return {sid, {}};
  }
  RemoveConnection(node, conn);
  MarkSenderGone(*conn);
  return {0, ErrDestPortNotExist};
}

int EstablishThreeWayHandshake(info::NodeInfo& /*node*/, const std::shared_ptr<VTCPConn>& conn,
                               const std::string& /*address*/) {
  // Segments go to the connection's remote address, the integer form of `address`.
  VTCPConn& c = *conn;
  HandOverGuard handover(conn);
  c.SetState(SocketState::SynSent);
  const std::vector<std::uint8_t> syn = takeHandshakeSegment(c, seqN(c));
  send(c, syn);

  for (int i = 0; i < kRetryAttempts; ++i) {
    packet::TcpPacket syn_ack;
    if (awaitFlags(handover, packet::SYN_ACK, i, syn_ack)) {
      // The fields first: from the state change on, the demultiplexer feeds the receive path.
      takePeerStart(c, syn_ack.Header.SeqNum + 1, syn_ack.Header.WindowSize);
      c.SetState(SocketState::Established);
      send(c, packet::Marshal(tcp::socket::CreateTCPPacket(c, seqN(c))));
      return 1;
    }
    util::slog::Warn("VConnect retry attempt", {{"count", std::to_string(i)}});
    if (i < kRetryAttempts - 1) send(c, syn);
  }
  return -1;
}

}  // namespace proto
