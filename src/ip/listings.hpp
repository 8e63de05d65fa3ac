#pragma once
// The rows of the interface, neighbour and route listings, as the IP layer holds them.

#include <cstdint>
#include <string>

#include "ip/forwarding.hpp"
#include "util/netaddr.hpp"

namespace ip {

struct InterfaceRow {
  std::string Name;
  util::Addr Addr;
  int PrefixBits = 0;
  bool Up = false;
};

struct NeighborRow {
  std::string Interface;
  util::Addr Vip;
  util::AddrPort Udp;
};

struct RouteRow {
  RouteType Type = RouteType::Local;
  util::Prefix Prefix;
  std::string Interface;  // a local route's interface; empty for the others
  util::Addr NextHop;     // 0.0.0.0 for local routes
  std::uint32_t Cost = 0;
};

}  // namespace ip
