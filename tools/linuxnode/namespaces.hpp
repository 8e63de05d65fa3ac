#pragma once
// The namespaces of a Linux node: a network namespace of its own and a PID namespace whose
// first process holds every program of the node, so that they all end when it ends. Without
// privilege both live inside a new user namespace in which the user keeps its own uid and gid.

#include <sys/types.h>

#include <string>

#include "util/result.hpp"

namespace linuxnode {

// Moves the caller into new namespaces; its next child is the first process of the new PID
// namespace, and so are all its later children. Sets *in_user_namespace when a user namespace
// was made (the caller is not root). The error reads "cannot make ...: REASON".
util::Result<void> EnterNewNamespaces(bool* in_user_namespace);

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
