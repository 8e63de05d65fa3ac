#pragma once
// Removal of connections that have reached CLOSED.

#include "tcp/node_info.hpp"

namespace proto {

// One pass: removes every CLOSED connection from the table (their ephemeral ports return to
// the pool). Returns how many were removed.
int RefreshSocketTableOnce(info::NodeInfo& node);

// On the loop, for a connection that exists: a pass a second from now on, for as long as the
// table holds connections.
void KeepSocketTableRefreshed(info::NodeInfo& node);

}  // namespace proto
