#pragma once
// Conversions between IPv4 addresses and the big-endian 32-bit integers that connection records
// keep (10.0.0.1 is 0x0A000001).

#include <cstdint>
#include <string_view>

#include "tcp/packet/checksum.hpp"
#include "util/netaddr.hpp"
#include "util/result.hpp"

namespace packet {

// The address must be IPv4; anything else stops the process ("Not an IPv4 address!").
std::uint32_t Netip2Int(const util::Addr& addr);
// The integer form back to an address value; its String() is the dotted quad.
util::Addr Int2ip(std::uint32_t addr);
// IPv4, or IPv4-mapped IPv6, to the integer form; any other value gives an error.
util::Result<std::uint32_t> Ip2int(const util::Addr& addr);
// Parses dotted-quad IPv4 or IPv6 text. Callers check the text first; unparseable text stops
// the process after logging the parser's error.
util::Addr StrToNetip(std::string_view text);

// The four bytes of the integer form, most significant first.
inline Addr4 IntToBytes(std::uint32_t a) {
  return {static_cast<std::uint8_t>(a >> 24), static_cast<std::uint8_t>(a >> 16),
          static_cast<std::uint8_t>(a >> 8), static_cast<std::uint8_t>(a)};
}

}  // namespace packet
