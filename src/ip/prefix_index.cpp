#include "ip/prefix_index.hpp"

#include <algorithm>

namespace ip {

namespace {

std::uint32_t Mask(int bits) {
  return bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
}

}  // namespace

PrefixIndex::PrefixIndex(const ForwardingTable& table) {
  for (const auto& [prefix, entry] : table) {
    const int bits = prefix.Bits();
    if (!prefix.Address().Is4() || bits < 0 || bits > 32) {
      others_.push_back(&entry);
      continue;
    }
    by_length_[bits][prefix.Address().V4Int() & Mask(bits)] = &entry;
  }
  for (int bits = 32; bits >= 0; --bits) {
    if (!by_length_[bits].empty()) lengths_.push_back(bits);
  }
}

const FwdEntry* PrefixIndex::Lookup(const util::Addr& address) const {
  if (!address.Is4()) {
    const FwdEntry* best = nullptr;
    for (const FwdEntry* entry : others_) {
      if (entry->Prefix.Contains(address) &&
          (best == nullptr || entry->Prefix.Bits() >= best->Prefix.Bits())) {
        best = entry;
      }
    }
    return best;
  }
  const std::uint32_t value = address.V4Int();
  for (const int bits : lengths_) {
    const auto& routes = by_length_[bits];
    const auto it = routes.find(value & Mask(bits));
    if (it != routes.end()) return it->second;
  }
  return nullptr;
}

util::Result<Route> ResolveRoute(const PrefixIndex& index, const util::Addr& destination) {
  return ResolveWith([&index](const util::Addr& a) { return index.Lookup(a); }, destination);
}

}  // namespace ip
