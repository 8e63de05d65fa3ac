#pragma once
// The node's Unix stream sockets (its shell and status): only their owner may connect, and a
// path another process still serves is never taken from it.

#include <string>

#include "util/result.hpp"

namespace util {

// Binds `path` with mode 0600 whatever the umask, and listens. A socket file there whose
// socket still answers is refused (another process serves it); one that does not answer is
// stale and replaced. Returns the listening socket, or the reason it cannot be had.
Result<int> ListenUnix(const std::string& path, int backlog);

}  // namespace util
