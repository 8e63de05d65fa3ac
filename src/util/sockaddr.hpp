#pragma once
// The socket address of an IPv4 endpoint, for the system calls of the links and the tools.

#include <arpa/inet.h>
#include <netinet/in.h>

#include "util/netaddr.hpp"

namespace util {

inline sockaddr_in ToSockaddr(const AddrPort& endpoint) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(endpoint.Port());
  sa.sin_addr.s_addr = htonl(endpoint.Address().V4Int());
  return sa;
}

}  // namespace util
