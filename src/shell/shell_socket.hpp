#pragma once
// The node as a service: its shell is served on a Unix stream socket (owner only) instead of
// standard input, so a node without input (a pod, a daemon) stays up and operators can come
// and go. One client has the shell at a time; results go to it, and while nobody has it they
// are dropped.
//
// A pod's only shell must not be held by a client that went quiet: a new client takes the
// shell over with its first bytes whenever the shell waits for a command (the one before is
// told and disconnected). A client that connects and sends nothing takes nothing from anyone,
// and a command that runs (`r` waiting for data, `c` in its handshake) finishes first. A
// client that stops reading its answers for kStalledReader is disconnected.

#include <chrono>
#include <string>

#include "shell/repl.hpp"

namespace shell {

inline constexpr auto kStalledReader = std::chrono::seconds(10);

// Binds `path` (a stale socket file there is replaced, one another process serves refused) or
// returns the reason it cannot. Serves clients until the process ends; returns only on a
// failure.
std::string ServeShellSocket(Repl& shell, const std::string& path);

}  // namespace shell
