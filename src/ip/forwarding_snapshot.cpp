// The forwarding table: built from the fixed routes and the learned ones, owned by the loop.
#include <unordered_set>

#include "ip/stack.hpp"

namespace ip {

void IPStack::BuildTable() {
  ForwardingTable table = fixed_routes_;
  // A static prefix is stored as written: it hides a learned route of the same network.
  std::unordered_set<util::Prefix> fixed_networks;
  for (const auto& [prefix, entry] : fixed_routes_) fixed_networks.insert(prefix.Masked());
  for (const FwdEntry& entry : learned_routes_) {
    if (!fixed_networks.contains(entry.Prefix.Masked())) table.try_emplace(entry.Prefix, entry);
  }
  table_ = std::make_unique<const ForwardingSnapshot>(std::move(table));
}

void IPStack::SetLearnedRoutes(std::vector<FwdEntry> routes) {
  OnLoop([&] {
    learned_routes_ = std::move(routes);
    BuildTable();
  });
}

}  // namespace ip
