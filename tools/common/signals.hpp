#pragma once
// SIGINT and SIGTERM as readable events of a descriptor, so that a tool's poll loop notices
// them like any arrival and can finish its output before it exits.

#include "util/result.hpp"

namespace linktools {

// Blocks both signals and returns the descriptor. The error reads "signalfd: REASON".
util::Result<int> StopSignalFd();

}  // namespace linktools
