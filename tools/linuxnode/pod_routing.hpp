#pragma once
// The routing of a Linux node that runs in a pod: it shares the pod's network namespace, where
// the pod's own interface and default route carry the node's links to the other pods. The
// node's routes live in a table of their own, looked up for every packet but those of the
// link sockets, which carry kLinkMark and keep the pod's main table. Nothing falls through to
// the pod's network: the node's table ends in an unreachable default. All through rtnetlink,
// which needs CAP_NET_ADMIN in the namespace and no writable /proc/sys.

#include <cstdint>
#include <optional>

#include "util/netaddr.hpp"
#include "util/result.hpp"

namespace linuxnode {

inline constexpr std::uint32_t kLinkMark = 0x1b0d;
inline constexpr std::uint32_t kNodeTable = 4242;

// Marks the socket `fd` as a link's: its packets keep the pod's own routes.
util::Result<void> MarkLinkSocket(int fd);

// The two rules: marked packets look up the main table, all others the node's.
util::Result<void> AddPodRules();

// A route of the node's table: through device `ifindex` (to `gateway` when one is given), or
// unreachable when `ifindex` is 0.
util::Result<void> AddPodRoute(const util::Prefix& prefix, int ifindex,
                               std::optional<util::Addr> gateway);

// Sets the IPv4 settings of one device that a router and a host need: forwarding on or off,
// and no reverse-path filter (paths may differ from one direction to the other).
util::Result<void> SetDeviceForwarding(int ifindex, bool forward);

}  // namespace linuxnode
