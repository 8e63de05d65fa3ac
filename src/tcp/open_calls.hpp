#pragma once
// Opening connections: listen, accept (server side of the handshake), connect (client side).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "tcp/conn.hpp"
#include "tcp/listener.hpp"
#include "tcp/node_info.hpp"
#include "util/result.hpp"

namespace tcp {

// A new listener on `port`, or ErrPortInUse (no SID is consumed then). Waits only for the
// loop's turn.
util::Result<std::shared_ptr<tcp::VTCPListener>> VListen(std::uint16_t port, tcp::NodeInfo& node);

// Waits (off the loop, in the listener's waiters) for the next client whose handshake ended, in
// the order they ended. Errors: ErrConnectionClosed (the listener was closed),
// ErrDestHostUnreachable (no ACK within the retries; the connection is CLOSED and leaves the
// table), ErrConnectionReset (the client reset it).
util::Result<std::shared_ptr<tcp::VTCPConn>> VAccept(
    tcp::NodeInfo& node, const std::shared_ptr<tcp::VTCPListener>& listener);

// A client's SYN to a listening port that no connection holds: takes a SID, makes the client's
// half-open connection (SYN_RECEIVED) and sends the SYN+ACK; its handshake ends on its own
// schedule and then goes to the listener. When the listener's backlog is full, the SYN is
// answered with a cookie instead and nothing is kept (syn_flood.hpp). Never waits.
void OpenForClient(tcp::NodeInfo& node, const std::shared_ptr<tcp::VTCPListener>& listener,
                   const tcp::SocketIdentifier& client, const wire::TcpPacket& syn);

// On the loop: a free ephemeral port in 1024..65535 that no listener holds; nullopt when none
// is left.
std::optional<std::uint16_t> GetNewPort(tcp::NodeInfo& node);

// Connects to `address` (text already checked to parse) and `port`; waits for the handshake.
// The new connection's SID, or ErrInvalidIPAddress, ErrNoRouteToHost, ErrDestPortNotExist (no
// answer at all), ErrConnectionTimedOut (the peer's port answered but never completed the
// handshake), ErrConnectionRefused (answered by a reset) or ErrNoFreePort.
// The connection speaks `profile` and uses `cc`, where given; else the node's defaults.
util::Result<std::uint16_t> VConnect(const std::string& address, std::uint16_t port,
                                     tcp::NodeInfo& node,
                                     std::optional<Profile> profile = std::nullopt,
                                     std::optional<CongestionControl> cc = std::nullopt);

}  // namespace tcp
