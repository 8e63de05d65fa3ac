#include "wire/checksum.hpp"

#include <bit>
#include <cstring>

namespace wire {

// Words are added in host order, eight bytes per step: the one's-complement sum does not depend
// on the byte order, so Fold swaps once at the end on little-endian hosts. A 64-bit accumulator
// cannot overflow for any datagram.
std::uint64_t AccumulateChecksum(std::span<const std::uint8_t> bytes, std::uint64_t acc) {
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  for (; n >= 8; p += 8, n -= 8) {
    std::uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + 4, 4);
    acc += a;
    acc += b;
  }
  for (; n >= 2; p += 2, n -= 2) {
    std::uint16_t w;
    std::memcpy(&w, p, 2);
    acc += w;
  }
  if (n == 1) {
    // The odd byte is the high byte of a zero-padded big-endian word.
    const std::uint8_t pad[2] = {p[0], 0};
    std::uint16_t w;
    std::memcpy(&w, pad, 2);
    acc += w;
  }
  return acc;
}

std::uint64_t AccumulatePseudoHeader(const std::array<std::uint8_t, 4>& src,
                                     const std::array<std::uint8_t, 4>& dst, std::uint8_t protocol,
                                     std::size_t length, std::uint64_t acc) {
  std::uint8_t pseudo[12] = {};
  std::memcpy(pseudo, src.data(), 4);
  std::memcpy(pseudo + 4, dst.data(), 4);
  pseudo[9] = protocol;
  pseudo[10] = static_cast<std::uint8_t>(length >> 8);
  pseudo[11] = static_cast<std::uint8_t>(length);
  return AccumulateChecksum(pseudo, acc);
}

std::uint16_t FoldChecksum(std::uint64_t acc) {
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  auto s = static_cast<std::uint16_t>(acc);
  if constexpr (std::endian::native == std::endian::little) {
    s = static_cast<std::uint16_t>((s >> 8) | (s << 8));
  }
  return s;
}

std::uint16_t OnesComplementSum(std::span<const std::uint8_t> bytes) {
  return FoldChecksum(AccumulateChecksum(bytes));
}

std::uint16_t ComputeChecksum(std::span<const std::uint8_t> bytes) {
  return static_cast<std::uint16_t>(~OnesComplementSum(bytes));
}

}  // namespace wire
