#pragma once
// Host names written in place of addresses in endpoints, resolved once when the node starts.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "ip/lnxconfig.hpp"
#include "util/netaddr.hpp"
#include "util/result.hpp"

namespace ip {

// One lookup: the IPv4 address of a name, or nullopt with the resolver's reason in *why.
using NameLookup =
    std::function<std::optional<util::Addr>(const std::string& name, std::string* why)>;

// The system resolver (getaddrinfo, IPv4 only).
std::optional<util::Addr> LookupIPv4(const std::string& name, std::string* why);

// Fills in the address of every endpoint written with a host name. A name that does not resolve
// yet (a peer whose record appears a little later) is tried again until `patience` has passed;
// each name is logged once with the address it became. A name that never resolves is an error
// naming the line where it was first written.
util::Result<void> ResolveHostNames(IPConfig& config, std::chrono::milliseconds patience,
                                    const NameLookup& lookup = LookupIPv4);

// How long the node waits for names at start: IPNODE_RESOLVE_SECONDS, else 30 s.
std::chrono::milliseconds ResolvePatienceFromEnvironment();

}  // namespace ip
