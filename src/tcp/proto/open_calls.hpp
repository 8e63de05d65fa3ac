#pragma once
// Opening connections: listen, accept (server side of the handshake), connect (client side).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "tcp/info/info.hpp"
#include "tcp/socket/conn.hpp"
#include "tcp/socket/listener.hpp"
#include "util/error.hpp"

namespace proto {

// A new listener on `port`, or ErrPortInUse (no SID is consumed then). Never waits.
std::pair<std::shared_ptr<tcp::socket::VTCPListener>, util::Error> VListen(std::uint16_t port,
                                                                           info::NodeInfo& node);

// Task body of a listener: accepts clients one at a time until the listener's queue is closed,
// printing a line per accepted client.
void AcceptAllConnections(std::shared_ptr<tcp::socket::VTCPListener> listener,
                          info::NodeInfo& node);

// Takes the next queued client and runs the server side of the handshake. Errors:
// ErrConnectionClosed (queue closed), ErrDestHostUnreachable (no ACK within the retries; the
// connection is CLOSED and leaves the table), ErrConnectionReset (the client reset it).
std::pair<std::shared_ptr<tcp::socket::VTCPConn>, util::Error> VAccept(
    tcp::socket::VTCPListener& listener, info::NodeInfo& node);

// A free ephemeral port in 1024..65535 that no listener holds; nullopt when none is left.
std::optional<std::uint16_t> GetNewPort(info::NodeInfo& node);

// Connects to `address` (text already checked to parse) and `port`; waits for the handshake.
// The new connection's SID, or SID 0 and ErrInvalidIPAddress, ErrNoRouteToHost,
// ErrDestPortNotExist, ErrConnectionRefused (answered by a reset) or ErrNoFreePort.
std::pair<std::uint16_t, util::Error> VConnect(const std::string& address, std::uint16_t port,
                                               info::NodeInfo& node);

// Client side of the handshake on a connection in the table: 1 on success, -1 when no SYN+ACK
// arrived within the retries or the peer refused.
int EstablishThreeWayHandshake(info::NodeInfo& node,
                               const std::shared_ptr<tcp::socket::VTCPConn>& conn,
                               const std::string& address);

}  // namespace proto
