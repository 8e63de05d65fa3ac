#pragma once
// Removal of connections that have reached CLOSED.

#include "tcp/info/info.hpp"

namespace proto {

// One pass: removes every CLOSED connection from the table (their ephemeral ports return to
// the pool). Returns how many were removed.
int RefreshSocketTableOnce(info::NodeInfo& node);

// Task body: a pass at once, then one per tick, for ever.
void RefreshSocketTable(info::NodeInfo& node);

}  // namespace proto
