#pragma once
// Lookups and removals in the node's connection table.

#include <cstdint>
#include <memory>

#include "tcp/info/info.hpp"
#include "tcp/socket/conn.hpp"
#include "tcp/socket/records.hpp"

namespace proto {

// The connection with these four numbers, or nullptr.
std::shared_ptr<tcp::socket::VTCPConn> MatchConnection(info::NodeInfo& node,
                                                       const tcp::socket::SocketIdentifier& id);

// Removes the connection from the table (if this record is still the one under its SID) and
// returns its ephemeral local port to the pool.
void RemoveConnection(info::NodeInfo& node, const std::shared_ptr<tcp::socket::VTCPConn>& conn);

// Ends a connection that is still opening (the close command): it is CLOSED, out of the table,
// and calls waiting on it return.
void AbortOpening(info::NodeInfo& node, const std::shared_ptr<tcp::socket::VTCPConn>& conn);

}  // namespace proto
