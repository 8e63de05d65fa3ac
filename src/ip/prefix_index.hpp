#pragma once
// Longest-prefix match over a forwarding table without scanning it: one hash map per prefix
// length, probed from the longest length the table holds to the shortest. A lookup costs at
// most one probe per distinct length (33 for IPv4), however many routes there are.

#include <array>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "ip/forwarding.hpp"

namespace ip {

class PrefixIndex {
 public:
  // Indexes `table`, which must outlive the index and stay unchanged. Of prefixes that agree
  // in their first bits and length (written with different host bits), the one the table's
  // iteration meets last wins, as in DoLookup.
  explicit PrefixIndex(const ForwardingTable& table);

  // The same entry DoLookup(table, address) gives.
  const FwdEntry* Lookup(const util::Addr& address) const;

 private:
  std::array<std::unordered_map<std::uint32_t, const FwdEntry*>, 33> by_length_;
  std::vector<int> lengths_;  // the lengths present, longest first
  // Prefixes that are not IPv4: they contain no IPv4 address, so only other addresses scan
  // them.
  std::vector<const FwdEntry*> others_;
};

// A published forwarding table with its index; neither changes once made.
struct ForwardingSnapshot {
  explicit ForwardingSnapshot(ForwardingTable routes) : Table(std::move(routes)), Index(Table) {}
  ForwardingSnapshot(const ForwardingSnapshot&) = delete;
  ForwardingSnapshot& operator=(const ForwardingSnapshot&) = delete;

  const ForwardingTable Table;
  const PrefixIndex Index;
};

// ResolveRoute over an index.
util::Result<Route> ResolveRoute(const PrefixIndex& index, const util::Addr& destination);

}  // namespace ip
