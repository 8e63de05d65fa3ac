#pragma once
// Lookups and removals in the node's connection table.

#include <cstdint>
#include <memory>

#include "tcp/info/info.hpp"
#include "tcp/socket/conn.hpp"
#include "tcp/socket/records.hpp"

namespace proto {

// True when the connection and the identifier agree in all four fields.
bool IsMatchSocket(const tcp::socket::VTCPConn& conn, const tcp::socket::SocketIdentifier& id);

// The first connection in the table that matches the identifier, or nullptr.
std::shared_ptr<tcp::socket::VTCPConn> MatchConnection(info::NodeInfo& node,
                                                       const tcp::socket::SocketIdentifier& id);

// Removes the connection from the table (if this record is still the one under its SID) and
// returns its ephemeral local port to the pool.
void RemoveConnection(info::NodeInfo& node, const std::shared_ptr<tcp::socket::VTCPConn>& conn);

// A connection whose opening gave up will never get a sender: mark it like one whose sender
// ended, so that reads and writes on it do not wait for ever.
void MarkSenderGone(tcp::socket::VTCPConn& conn);

}  // namespace proto
