// The interface, neighbour and route listings of the li, ln and lr commands.
#include <mutex>
#include <shared_mutex>

#include "ipstack/ipstack.hpp"
#include "util/output.hpp"
#include "util/strfmt.hpp"

namespace ipstack {

void IPStack::PrintInterfaces() {
  util::Printf("%4s %12s %4s\n", "Name", "Addr/Prefix", "State");
  for (const auto& iface : interfaces) {
    // The lock is held for the whole row, so the address, prefix and state shown together are read
    // under one hold. Interfaces are locked in turn, so two rows may show different moments.
    std::shared_lock<std::shared_mutex> g(iface->Lock);
    const std::string addr =
        iface->AssignedIP.String() + "/" + std::to_string(iface->AssignedPrefix.bits());
    util::Printf("%4s %12s %4s\n", iface->Name.c_str(), addr.c_str(), iface->StateString());
  }
}

void IPStack::PrintNeighbors() {
  util::Printf("%4s %12s %16s\n", "Iface", "VIP", "UDPAddr");
  for (const auto& iface : interfaces) {
    std::shared_lock<std::shared_mutex> g(iface->Lock);
    // A disabled interface adds no rows.
    if (!iface->Enabled.load()) continue;
    // Rows are collected under the interface's lock and handed over in a single Print; with no
    // neighbours the block stays empty.
    std::string block;
    for (const auto& [vip, udp] : iface->Neighbors) {
      block += util::Sprintf("%4s %12s %16s\n", iface->Name.c_str(), vip.String().c_str(),
                             udp.String().c_str());
    }
    util::Print(block);
  }
}

void IPStack::PrintRoutes() {
  util::Printf("%1s %12s %10s %4s\n", "T", "Prefix", "Next hop", "Cost");
  // Taken whole on the loop: the listing stays whole while routes change.
  const std::string rows = onLoop([this] {
    std::string text;
    for (const auto& [prefix, entry] : table_->table) {
      // A local entry tied to an interface shows that interface's name, as in LOCAL:if0; a local
      // entry without one falls back to its next-hop address like the other types.
      const std::string nextHop = entry.IsLocal() && entry.Interface != nullptr
                                      ? "LOCAL:" + entry.Interface->Name
                                      : entry.NextHopAddr.String();
      text +=
          util::Sprintf("%1s %12s %10s %4u\n", RouteTypeString(entry.Type), prefix.String().c_str(),
                        nextHop.c_str(), static_cast<unsigned>(entry.Cost));
    }
    return text;
  });
  // Printing happens on the calling task, after the loop has handed back the finished text.
  util::Print(rows);
}

}  // namespace ipstack
