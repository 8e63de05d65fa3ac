#pragma once
// Lookups and removals in the node's connection table.

#include <cstdint>
#include <memory>
#include <vector>

#include "tcp/conn.hpp"
#include "tcp/listener.hpp"
#include "tcp/node_info.hpp"
#include "tcp/records.hpp"

namespace tcp {

// The connection with these four numbers, or nullptr.
std::shared_ptr<tcp::VTCPConn> MatchConnection(tcp::NodeInfo& node,
                                               const tcp::SocketIdentifier& id);

// Removes the connection from the table (if this record is still the one under its SID) and
// returns its ephemeral local port to the pool.
void RemoveConnection(tcp::NodeInfo& node, const std::shared_ptr<tcp::VTCPConn>& conn);

// Ends a connection that is still opening (the close command): it is CLOSED, out of the table,
// and calls waiting on it return.
void AbortOpening(tcp::NodeInfo& node, const std::shared_ptr<tcp::VTCPConn>& conn);

// Ends a connection at once: an opening one is aborted, a synchronized one reset (the peer
// learns that nothing more comes); it leaves the table.
void ResetConnection(tcp::NodeInfo& node, const std::shared_ptr<tcp::VTCPConn>& conn);

// The listener admits nothing more (a file receive serving its one client): the connections it
// made that nobody accepted end (an opening one is aborted, an established one reset) and leave
// the table.
void StopAdmitting(tcp::NodeInfo& node, const std::shared_ptr<tcp::VTCPListener>& l);

// Closes a listener (the close command, the end of a file receive): its accept ends, the
// connections it made that nobody took end, and its port is free again.
void CloseListener(tcp::NodeInfo& node, const std::shared_ptr<tcp::VTCPListener>& l);

// Removal of connections that have reached CLOSED.
// One pass: removes every CLOSED connection from the table (their ephemeral ports return to
// the pool). Returns how many were removed.
int RefreshSocketTableOnce(tcp::NodeInfo& node);

// On the loop, for a connection that exists: a pass a second from now on, for as long as the
// table holds connections.
void KeepSocketTableRefreshed(tcp::NodeInfo& node);

}  // namespace tcp
