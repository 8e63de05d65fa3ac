#pragma once
// Removal of connections that have reached CLOSED.

#include "tcp/info/info.hpp"

namespace proto {

// One pass: removes every CLOSED connection from the table (their ephemeral ports return to
// the pool). Returns how many were removed.
int RefreshSocketTableOnce(info::NodeInfo& node);

// A pass at once, then one a second for ever, on the node's network loop.
void StartSocketTableRefresh(info::NodeInfo& node);

}  // namespace proto
