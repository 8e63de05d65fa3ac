#include "ipstack/forwarding.hpp"

namespace ipstack {

const util::Error ErrNoRoute("No match found in forwarding table");
const util::Error ErrMaxRecursionDepth("Maximum recursion depth exceeded in lookup");

const char* RouteTypeString(RouteType type) {
  switch (type) {
    case RouteType::Local:
      return "L";
    case RouteType::Static:
      return "S";
    case RouteType::Rip:
      return "R";
  }
  return "?";
}

const FwdEntry* doLookup(const ForwardingTable& table, const util::Addr& address) {
  const FwdEntry* best = nullptr;
  for (const auto& [prefix, entry] : table) {
    if (!prefix.Contains(address)) continue;
    // A /24 replaces a /16 met earlier and stays when the /16 comes later, so the map's iteration
    // order matters only between equal lengths.
    if (best == nullptr || prefix.bits() >= best->Prefix.bits()) best = &entry;
  }
  return best;
}

std::pair<Route, util::Error> ResolveRoute(const ForwardingTable& table,
                                           const util::Addr& destination) {
  const Route none{nullptr, util::Addr::V4(0)};
  util::Addr current = destination;
  for (int i = 0; i < kMaxLookups; ++i) {
    const FwdEntry* entry = doLookup(table, current);
    if (entry == nullptr) return {none, ErrNoRoute};
    if (entry->IsLocal()) return {Route{entry->Interface, current}, {}};
    current = entry->NextHopAddr;
  }
  return {none, ErrMaxRecursionDepth};
}

}  // namespace ipstack
