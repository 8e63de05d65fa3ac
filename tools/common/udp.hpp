#pragma once
// The UDP side of the link tools: one socket bound to a virtual link endpoint.

#include <netinet/in.h>

#include <span>
#include <string>

#include "util/netaddr.hpp"
#include "util/result.hpp"
#include "util/sockaddr.hpp"

namespace linktools {

using util::ToSockaddr;

// A UDP socket bound to `endpoint`. The error reads "cannot bind ENDPOINT: REASON".
util::Result<int> BindUdp(const util::AddrPort& endpoint);

// Whether `from` is one of `allowed` (address and port).
bool IsOneOf(const sockaddr_in& from, std::span<const sockaddr_in> allowed);
// "a.b.c.d:port" of an endpoint.
std::string EndpointText(const sockaddr_in& endpoint);

// Whether `addr` (IPv4) is an address of this machine: one a socket can be bound to.
bool IsLocalAddress(const util::Addr& addr);

}  // namespace linktools
