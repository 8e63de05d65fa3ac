#pragma once
// The network configuration file: interfaces, neighbours, static routes and the routing
// settings.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "util/netaddr.hpp"
#include "util/result.hpp"

namespace ip {

enum class RoutingMode : int { None = 0, Static = 1, Rip = 2 };

struct InterfaceConfig {
  std::string Name;
  util::Addr AssignedIP;
  util::Prefix AssignedPrefix;  // host bits cleared
  util::AddrPort UDPAddr;
  // A host name written in place of the address: UDPAddr then holds only the port until
  // ResolveHostNames fills in the address. Line is where the endpoint was written.
  std::string UDPHost{};
  int Line = 0;
};

struct NeighborConfig {
  util::Addr DestAddr;
  util::AddrPort UDPAddr;
  std::string InterfaceName;
  std::string UDPHost{};  // as for InterfaceConfig
  int Line = 0;
};

// The RIP timers in seconds: periodic update, route timeout, deletion after the timeout.
struct RipTimerConfig {
  int Update = 30;
  int Timeout = 180;
  int Garbage = 120;
};

struct IPConfig {
  std::vector<InterfaceConfig> Interfaces;
  std::vector<NeighborConfig> Neighbors;
  std::vector<util::Prefix> OriginatingPrefixes;
  ::ip::RoutingMode RoutingMode = ::ip::RoutingMode::None;
  std::vector<util::Addr> RipNeighbors;
  RipTimerConfig RipTimers;                                   // the last `rip timers` line wins
  std::unordered_map<util::Prefix, util::Addr> StaticRoutes;  // prefix as written
  // `tcp <profile> [<algorithm>]`: the node's TCP defaults, as written (empty: none given).
  std::string TcpProfile;
  std::string TcpCongestion;
};

// Reads the file at `path`. Errors: "Unable to open file", or "Parse error on line %d:  %s".
// Endpoints written with a host name are kept unresolved (see ResolveHostNames).
util::Result<IPConfig> ParseConfig(const std::string& path);

// An endpoint `HOST:PORT` whose host is a name rather than an address; an error when `text` is
// no such endpoint (an address literal, or not an endpoint at all).
struct NamedEndpoint {
  std::string Host;
  std::uint16_t Port = 0;
};
enum class NameError { NoPort, BadPort, BadHost };
util::Result<NamedEndpoint> ParseNamedEndpoint(const std::string& text);

}  // namespace ip
