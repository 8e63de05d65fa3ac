#pragma once
// Conversions between IPv4 addresses and the big-endian 32-bit integers that connection records
// keep (10.0.0.1 is 0x0A000001).

#include <cstdint>

#include "tcp/packet/checksum.hpp"
#include "util/netaddr.hpp"
#include "util/result.hpp"

namespace packet {

// IPv4, or IPv4-mapped IPv6, to the integer form; any other value gives an error.
util::Result<std::uint32_t> Ip2int(const util::Addr& addr);

// The four bytes of the integer form, most significant first.
inline Addr4 IntToBytes(std::uint32_t a) {
  return {static_cast<std::uint8_t>(a >> 24), static_cast<std::uint8_t>(a >> 16),
          static_cast<std::uint8_t>(a >> 8), static_cast<std::uint8_t>(a)};
}

}  // namespace packet
