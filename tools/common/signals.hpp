#pragma once
// SIGINT and SIGTERM as readable events of a descriptor, so that a tool's poll loop notices
// them like any arrival and can finish its output before it exits.

namespace linktools {

// Blocks both signals and returns the descriptor, or ends the process with status 1.
int StopSignalFdOrExit(const char* program);

}  // namespace linktools
