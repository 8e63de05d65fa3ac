#pragma once
// Removal of connections that have reached CLOSED.

#include "tcp/node_info.hpp"

namespace tcp {

// One pass: removes every CLOSED connection from the table (their ephemeral ports return to
// the pool). Returns how many were removed.
int RefreshSocketTableOnce(tcp::NodeInfo& node);

// On the loop, for a connection that exists: a pass a second from now on, for as long as the
// table holds connections.
void KeepSocketTableRefreshed(tcp::NodeInfo& node);

}  // namespace tcp
