// Publication of the forwarding table as immutable snapshots, and the data path's lock-free read.
#include <unordered_set>

#include "ipstack/ipstack.hpp"

namespace ipstack {

namespace {

// The snapshot a task read last, kept until the stack publishes a new one: the common read is
// one atomic load of the version, with no lock taken and no reference count touched.
struct CachedTable {
  std::uint64_t stack = 0;
  std::uint64_t version = 0;
  std::shared_ptr<const ForwardingSnapshot> table;
};
thread_local CachedTable t_cached;

}  // namespace

const ForwardingSnapshot& IPStack::currentTable() const {
  const std::uint64_t version = tableVersion_.load(std::memory_order_acquire);
  if (t_cached.stack != stackId_ || t_cached.version != version) {
    std::lock_guard<std::mutex> g(publishMtx_);
    t_cached.table = forwardingTable_;
    t_cached.version = tableVersion_.load(std::memory_order_relaxed);
    t_cached.stack = stackId_;
  }
  return *t_cached.table;
}

std::shared_ptr<const ForwardingSnapshot> IPStack::publishedTable() const {
  std::lock_guard<std::mutex> g(publishMtx_);
  return forwardingTable_;
}

void IPStack::publishTable() {
  ForwardingTable table = fixedRoutes_;
  // A static prefix is stored as written: it hides a learned route of the same network.
  std::unordered_set<util::Prefix> fixedNetworks;
  for (const auto& [prefix, entry] : fixedRoutes_) fixedNetworks.insert(prefix.Masked());
  for (const FwdEntry& entry : learnedRoutes_) {
    if (!fixedNetworks.contains(entry.Prefix.Masked())) table.try_emplace(entry.Prefix, entry);
  }
  auto snapshot = std::make_shared<const ForwardingSnapshot>(std::move(table));
  std::lock_guard<std::mutex> g(publishMtx_);
  forwardingTable_ = std::move(snapshot);
  tableVersion_.fetch_add(1, std::memory_order_release);
}

void IPStack::SetLearnedRoutes(std::vector<FwdEntry> routes) {
  std::lock_guard<std::mutex> g(tableWriteMtx_);
  learnedRoutes_ = std::move(routes);
  publishTable();
}

}  // namespace ipstack
