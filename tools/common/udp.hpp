#pragma once
// The UDP side of the link tools: one socket bound to a virtual link endpoint.

#include <netinet/in.h>

#include "util/netaddr.hpp"
#include "util/sockaddr.hpp"

namespace linktools {

using util::ToSockaddr;

// A UDP socket bound to `endpoint`, or the process ends with status 1 after the line
// "PROGRAM: cannot bind ENDPOINT: REASON".
int BindUdpOrExit(const char* program, const util::AddrPort& endpoint);

}  // namespace linktools
