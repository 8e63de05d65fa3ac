#pragma once
// Ends the process at once: standard output and standard error are flushed, but no destructor
// and no exit handler runs, so tasks still running cannot hold the process up.

namespace util {

[[noreturn]] void Exit(int status);

}  // namespace util
