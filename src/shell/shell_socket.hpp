#pragma once
// The node as a service: its shell is served on a Unix stream socket instead of standard
// input, one connection at a time, so a node without input (a pod, a daemon) stays up and an
// operator can come and go. Results go to whoever is connected; while nobody is, they are
// dropped.

#include <string>

#include "shell/repl.hpp"

namespace shell {

// Binds `path` (a stale socket file there is replaced) or returns the reason it cannot.
// Serves connections until the process ends; returns only on a failure to set up.
std::string ServeShellSocket(Repl& shell, const std::string& path);

}  // namespace shell
