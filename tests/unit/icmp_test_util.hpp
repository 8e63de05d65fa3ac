#pragma once
// ICMP messages as a pinging peer builds them.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "wire/checksum.hpp"
#include "wire/icmp_message.hpp"

namespace icmptest {

using Bytes = std::vector<std::uint8_t>;

// Writes the checksum of message `m`, computed over it with the field zeroed.
inline void FixChecksum(Bytes& m) {
  m[2] = m[3] = 0;
  const std::uint16_t c = wire::ComputeChecksum(m);
  m[2] = static_cast<std::uint8_t>(c >> 8);
  m[3] = static_cast<std::uint8_t>(c);
}

// An echo request with identifier 0xbeef, sequence `seq` and `data`, checksum valid.
inline Bytes EchoRequest(std::uint16_t seq, const Bytes& data) {
  Bytes m(wire::kIcmpHeaderLen + data.size());
  m[0] = wire::kEchoRequest;
  m[4] = 0xbe;
  m[5] = 0xef;
  m[6] = static_cast<std::uint8_t>(seq >> 8);
  m[7] = static_cast<std::uint8_t>(seq);
  // Guarded: g++ 12 warns about a copy of nothing to the end of the buffer.
  if (!data.empty()) std::copy(data.begin(), data.end(), m.begin() + wire::kIcmpHeaderLen);
  FixChecksum(m);
  return m;
}

}  // namespace icmptest
