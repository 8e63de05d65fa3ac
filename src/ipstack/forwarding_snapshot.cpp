// The forwarding table: built from the fixed routes and the learned ones, owned by the loop.
#include <unordered_set>

#include "ipstack/ipstack.hpp"

namespace ipstack {

void IPStack::buildTable() {
  ForwardingTable table = fixedRoutes_;
  // A static prefix is stored as written: it hides a learned route of the same network.
  std::unordered_set<util::Prefix> fixedNetworks;
  for (const auto& [prefix, entry] : fixedRoutes_) fixedNetworks.insert(prefix.Masked());
  for (const FwdEntry& entry : learnedRoutes_) {
    if (!fixedNetworks.contains(entry.Prefix.Masked())) table.try_emplace(entry.Prefix, entry);
  }
  table_ = std::make_unique<const ForwardingSnapshot>(std::move(table));
}

void IPStack::SetLearnedRoutes(std::vector<FwdEntry> routes) {
  onLoop([&] {
    learnedRoutes_ = std::move(routes);
    buildTable();
  });
}

}  // namespace ipstack
