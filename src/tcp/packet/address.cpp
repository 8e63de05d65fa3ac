#include "tcp/packet/address.hpp"

#include <cstdlib>
#include <string>

#include "util/logging.hpp"

namespace packet {

std::uint32_t Netip2Int(const util::Addr& addr) {
  if (!addr.Is4()) {
    util::slog::Error("Not an IPv4 address!");
    std::abort();
  }
  return addr.V4Int();
}

util::Addr Int2ip(std::uint32_t addr) {
  return util::Addr::V4(addr);
}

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

util::Addr StrToNetip(std::string_view text) {
  std::string err;
  auto a = util::Addr::Parse(text, &err);
  if (!a) {
    util::slog::Error(err);
    std::exit(1);
  }
  return *a;
}

}  // namespace packet
