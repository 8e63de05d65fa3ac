#include "tcp/open_calls.hpp"

#include "ip/stack.hpp"
#include "tcp/connections.hpp"
#include "tcp/driver.hpp"
#include "tcp/errors.hpp"
#include "tcp/isn_generator.hpp"
#include "tcp/syn_flood.hpp"
#include "util/clock.hpp"
#include "util/netaddr.hpp"

namespace tcp {

namespace {

// Waits until the handshake of `conn` has ended one way or the other.
OpenOutcome AwaitOpening(tcp::NodeInfo& node, const std::shared_ptr<VTCPConn>& conn) {
  OpenOutcome outcome = OpenOutcome::Pending;
  Await(node, conn, [&] {
    outcome = conn->M.Outcome();
    return outcome != OpenOutcome::Pending;
  });
  return outcome;
}

std::uint32_t IsnFor(tcp::NodeInfo& node, const tcp::SocketIdentifier& id) {
  return CurrentISN(node.Loop->Now(), id.LocalIPAddress, id.LocalPort, id.RemoteIPAddress,
                    id.RemotePort);
}

void OpenMachine(tcp::Machine& m, util::Clock::time_point now, tcp::Outbox& out) {
  m.Open(now, out);
}

}  // namespace

util::Result<std::shared_ptr<VTCPListener>> VListen(std::uint16_t port, tcp::NodeInfo& node) {
  return OnLoop(node, [&]() -> util::Result<std::shared_ptr<VTCPListener>> {
    if (node.SocketTable.IsPortBound(port)) return util::Unexpected(ErrPortInUse);
    auto listener = std::make_shared<VTCPListener>(node.SocketTable.GetNewSID(), port);
    node.SocketTable.AddListener(listener);
    return listener;
  });
}

util::Result<std::shared_ptr<VTCPConn>> VAccept(tcp::NodeInfo& node,
                                                const std::shared_ptr<VTCPListener>& listener) {
  std::optional<VTCPListener::Ended> ended;
  bool closed = false;
  Await(node, listener, [&] {
    closed = listener->Closed();
    if (!closed) ended = listener->TakeEnded();
    return closed || ended.has_value();
  });
  if (closed) return util::Unexpected(ErrConnectionClosed);
  switch (ended->How) {
    case OpenOutcome::Established:
      return ended->Conn;
    case OpenOutcome::Reset:
      return util::Unexpected(ErrConnectionReset);
    default:
      return util::Unexpected(ErrDestHostUnreachable);
  }
}

void OpenForClient(tcp::NodeInfo& node, const std::shared_ptr<VTCPListener>& listener,
                   const tcp::SocketIdentifier& id, const wire::TcpPacket& syn) {
  // A full backlog keeps nothing more: not even a SID is taken for a SYN that may be forged.
  if (!listener->HasHalfOpenRoom()) {
    AnswerWithCookie(node, listener, id, syn);
    return;
  }
  const tcp::PeerDialect peer = tcp::PeerDialect::Of(syn);
  auto conn = std::make_shared<VTCPConn>(node.SocketTable.GetNewSID(), id, IsnFor(node, id),
                                         syn.Header.SeqNum, peer, peer.AnswerProfile());
  conn->M.SetCongestionControl(node.Defaults.Congestion);
  conn->Listener = listener;
  // Another interface's reader delivered the same SYN first: that client has its connection.
  if (!node.SocketTable.AddConn(conn)) return;
  if (!listener->AddHalfOpen(conn)) {
    RemoveConnection(node, conn);
    // Closed meanwhile: nothing listens. Otherwise the backlog filled meanwhile.
    if (listener->Admitting()) AnswerWithCookie(node, listener, id, syn);
    return;
  }
  Drive(node, conn, OpenMachine);
}

std::optional<std::uint16_t> GetNewPort(tcp::NodeInfo& node) {
  // A listening port is skipped so that a connection to the node's own listener never has the
  // same four numbers from both ends.
  return node.EphemeralPorts.Take(
      [&node](std::uint16_t port) { return node.SocketTable.IsPortBound(port); });
}

util::Result<std::uint16_t> VConnect(const std::string& address, std::uint16_t port,
                                     tcp::NodeInfo& node, std::optional<Profile> profile,
                                     std::optional<CongestionControl> cc) {
  const util::Result<util::Addr> dest = util::Addr::Parse(address);
  if (!dest) return util::Unexpected(ErrNoRouteToHost);
  // Without a route the source stays 0.0.0.0; the handshake then fails on its schedule.
  util::Addr source = util::Addr::V4(0);
  if (node.Api != nullptr) source = node.Api->GetSourceAddrForDest(*dest).value_or(source);

  const util::Addr src = source.Unmap();
  const util::Addr dst = dest->Unmap();
  // Taken on the loop, with everything the ports and the table hold.
  util::Result<std::shared_ptr<VTCPConn>> opened =
      OnLoop(node, [&]() -> util::Result<std::shared_ptr<VTCPConn>> {
        const std::optional<std::uint16_t> local_port = GetNewPort(node);
        if (!local_port) return util::Unexpected(ErrNoFreePort);
        if (!src.Is4()) {
          node.EphemeralPorts.Release(*local_port);
          return util::Unexpected(ErrInvalidIPAddress);
        }
        if (!dst.Is4()) {
          node.EphemeralPorts.Release(*local_port);
          return util::Unexpected(ErrNoRouteToHost);
        }
        const std::uint16_t sid = node.SocketTable.GetNewSID();
        node.EphemeralPorts.SetOwner(*local_port, sid);
        const tcp::SocketIdentifier id{src.V4Int(), *local_port, dst.V4Int(), port};
        auto conn =
            std::make_shared<VTCPConn>(sid, id, IsnFor(node, id), std::nullopt, tcp::PeerDialect{},
                                       profile.value_or(node.Defaults.DefaultProfile));
        conn->M.SetCongestionControl(cc.value_or(node.Defaults.Congestion));
        node.SocketTable.AddConn(conn);
        Drive(node, conn, OpenMachine);
        return conn;
      });
  if (!opened) return util::Unexpected(opened.error());
  const std::shared_ptr<VTCPConn>& conn = *opened;
  const std::uint16_t sid = conn->SID;
  const OpenOutcome outcome = AwaitOpening(node, conn);
  if (outcome == OpenOutcome::Established) return sid;
  const bool heard = OnLoop(node, [&] {
    RemoveConnection(node, conn);
    return conn->M.Data().HeardInOpening;
  });
  if (outcome == OpenOutcome::Refused) return util::Unexpected(ErrConnectionRefused);
  // A peer that said nothing at all may have no such port (a node drops such a SYN without a
  // word) or may not have heard us; one that answered, but never completed the handshake, has
  // the port.
  if (heard) return util::Unexpected(ErrConnectionTimedOut);
  return util::Unexpected(ErrDestPortNotExist);
}

}  // namespace tcp
