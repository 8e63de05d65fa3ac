#pragma once
// The namespaces of a Linux node: a network namespace of its own and a PID namespace whose
// first process holds every program of the node, so that they all end when it ends. Without
// privilege both live inside a new user namespace in which the user keeps its own uid and gid.

#include <sys/types.h>

#include <string>

#include "util/result.hpp"

namespace linuxnode {

// Starts a child in new namespaces, as the first process of the new PID namespace (when it
// ends, every process in there ends): returns 0 in the child, its pid in the caller. Sets
// *in_user_namespace when a user namespace was made (the caller is not root); the child has
// mapped the user's own uid and gid there before it returns. A new process, not the caller
// itself, goes in: a process of several threads (as a sanitizer makes every program) may not
// enter a new user namespace. The error reads "cannot make ...: REASON".
util::Result<pid_t> StartInNewNamespaces(bool* in_user_namespace);

// Joins the namespaces of the running process `pid` (a node's first process): the user
// namespace when it differs from the caller's, the network and PID namespaces. The caller's
// next child runs inside them; *in_user_namespace says whether a user namespace was joined.
util::Result<void> JoinNamespaces(pid_t pid, bool* in_user_namespace);

// In a child about to exec inside a user namespace as a user other than root: keeps the
// network capabilities (to configure devices and routes, raw sockets, low ports) across exec,
// as ambient capabilities, so that `ip`, `ping` and routing daemons work as the user.
void KeepNetworkCapabilities();

// Writes `value` to the file at `path` (a sysctl of the current network namespace).
util::Result<void> WriteFile(const std::string& path, const std::string& value);

}  // namespace linuxnode
