#include "tcp/packet/address.hpp"

namespace packet {

util::Result<std::uint32_t> Ip2int(const util::Addr& addr) {
  if (addr.Is4()) return addr.V4Int();
  if (addr.Is6()) {
    const auto& b = addr.As16();
    bool mapped = b[10] == 0xFF && b[11] == 0xFF;
    for (int i = 0; i < 10 && mapped; ++i) mapped = b[i] == 0;
    if (mapped) return util::Addr::V4Bytes(b.data() + 12).V4Int();
  }
  return util::Unexpected(util::Error("not an IPv4 address"));
}

}  // namespace packet
