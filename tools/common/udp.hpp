#pragma once
// The UDP side of the link tools: one socket bound to a virtual link endpoint.

#include <netinet/in.h>

#include "util/netaddr.hpp"
#include "util/result.hpp"
#include "util/sockaddr.hpp"

namespace linktools {

using util::ToSockaddr;

// A UDP socket bound to `endpoint`. The error reads "cannot bind ENDPOINT: REASON".
util::Result<int> BindUdp(const util::AddrPort& endpoint);

}  // namespace linktools
