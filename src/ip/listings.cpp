// The rows of the li, ln and lr listings.
#include "ip/listings.hpp"

#include "ip/stack.hpp"

namespace ip {

std::vector<InterfaceRow> IPStack::InterfaceRows() {
  return OnLoop([this] {
    std::vector<InterfaceRow> rows;
    for (const auto& iface : interfaces_) {
      rows.push_back(
          {iface->Name, iface->AssignedIP, iface->AssignedPrefix.Bits(), iface->Enabled});
    }
    return rows;
  });
}

std::vector<NeighborRow> IPStack::NeighborRows() {
  return OnLoop([this] {
    std::vector<NeighborRow> rows;
    for (const auto& iface : interfaces_) {
      if (!iface->Enabled) continue;
      for (const auto& [vip, udp] : iface->Neighbors) rows.push_back({iface->Name, vip, udp});
    }
    return rows;
  });
}

std::vector<RouteRow> IPStack::RouteRows() {
  // Taken whole on the loop: the listing stays whole while routes change.
  return OnLoop([this] {
    std::vector<RouteRow> rows;
    for (const auto& [prefix, entry] : table_->Table) {
      const bool local = entry.IsLocal() && entry.Interface != nullptr;
      rows.push_back({entry.Type, prefix, local ? entry.Interface->Name : std::string(),
                      entry.NextHopAddr, entry.Cost});
    }
    return rows;
  });
}

}  // namespace ip
