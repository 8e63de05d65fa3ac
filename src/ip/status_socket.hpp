#pragma once
// The node's status for watchers (ipnet up --web): a Unix stream socket that answers every
// connection with one snapshot of the interfaces and closes it. The snapshot is taken on the
// network loop in one posted call, so it holds up the data path for no more than that.
//
// A snapshot is one line per interface in configuration order, then the lines `more` gives
// (the transport's sockets), then "end":
//   iface NAME up|down RX_PACKETS RX_BYTES TX_PACKETS TX_BYTES RX_CUT
// (RX_CUT: datagrams dropped because they held less than their packet.)

#include <functional>
#include <string>

#include "ip/stack.hpp"

namespace ip {

using MoreStatus = std::function<std::string()>;

std::string StatusText(IPStack& stack, const MoreStatus& more = {});

// Binds `path` (owner only; a stale socket file there is replaced, a served one refused) and
// serves it on one thread of its own for the life of the process. Returns the reason when it
// cannot be set up, else "".
std::string StartStatusSocket(IPStack& stack, const std::string& path, MoreStatus more = {});

}  // namespace ip
