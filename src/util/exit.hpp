#pragma once
// Ends the process at once: standard output and standard error are flushed, but no destructor
// and no exit handler runs, so tasks still running cannot hold the process up.

#include <functional>

namespace util {

[[noreturn]] void Exit(int status);

// A cleanup that Exit runs first (removing temporary files, say). It must not wait.
void AtExit(std::function<void()> cleanup);

}  // namespace util
