#pragma once
// The forwarding table and longest-prefix route resolution over it.

#include <cstdint>
#include <string>
#include <unordered_map>

#include "util/error.hpp"
#include "util/netaddr.hpp"
#include "util/result.hpp"

namespace ip {

class Interface;

enum class RouteType : int { Local = 0, Static = 1, Rip = 2 };

// "L", "S", "R", or "?" for any other value.
const char* RouteTypeString(RouteType type);

struct FwdEntry {
  RouteType Type = RouteType::Local;
  util::Prefix Prefix;
  ::ip::Interface* Interface = nullptr;  // local routes only
  std::uint32_t Cost = 0;
  util::Addr NextHopAddr;  // static routes only; 0.0.0.0 for local ones

  bool IsLocal() const { return Type == RouteType::Local; }
};

using ForwardingTable = std::unordered_map<util::Prefix, FwdEntry>;

// The outcome of a route resolution: where a packet leaves and the neighbour it goes to.
struct Route {
  Interface* Iface = nullptr;
  util::Addr NextHop;
};

// Fixed errors of route resolution (compared by code).
enum class RouteErrorCode { NoRoute, MaxRecursionDepth };
extern const util::Error ErrNoRoute;            // "No match found in forwarding table"
extern const util::Error ErrMaxRecursionDepth;  // "Maximum recursion depth exceeded in lookup"

// Lookups allowed for one resolution: a directly attached destination takes one, a static route
// to an attached next hop two, and one more static step is allowed.
inline constexpr int kMaxLookups = 3;

// The longest prefix in `table` containing `address` (the last met among equal lengths), or
// nullptr.
const FwdEntry* DoLookup(const ForwardingTable& table, const util::Addr& address);

// Follows static routes until a local route is reached, at most kMaxLookups lookups. On error
// the error is ErrNoRoute or ErrMaxRecursionDepth.
util::Result<Route> ResolveRoute(const ForwardingTable& table, const util::Addr& destination);

// The resolution above over any longest-prefix lookup: `lookup(address)` gives the entry or
// nullptr.
template <typename Lookup>
util::Result<Route> ResolveWith(Lookup&& lookup, const util::Addr& destination) {
  util::Addr current = destination;
  for (int i = 0; i < kMaxLookups; ++i) {
    const FwdEntry* entry = lookup(current);
    if (entry == nullptr) return util::Unexpected(ErrNoRoute);
    if (entry->IsLocal()) return Route{entry->Interface, current};
    current = entry->NextHopAddr;
  }
  return util::Unexpected(ErrMaxRecursionDepth);
}

}  // namespace ip
