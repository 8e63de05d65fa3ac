#include "ip/forwarding.hpp"

namespace ip {

const util::Error ErrNoRoute(RouteErrorCode::NoRoute, "No match found in forwarding table");
const util::Error ErrMaxRecursionDepth(RouteErrorCode::MaxRecursionDepth,
                                       "Maximum recursion depth exceeded in lookup");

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

const FwdEntry* DoLookup(const ForwardingTable& table, const util::Addr& address) {
  const FwdEntry* best = nullptr;
  for (const auto& [prefix, entry] : table) {
    if (!prefix.Contains(address)) continue;
    if (best == nullptr || prefix.Bits() >= best->Prefix.Bits()) best = &entry;
  }
  return best;
}

util::Result<Route> ResolveRoute(const ForwardingTable& table, const util::Addr& destination) {
  return ResolveWith([&table](const util::Addr& a) { return DoLookup(table, a); }, destination);
}

}  // namespace ip
