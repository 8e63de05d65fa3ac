#pragma once
// Sequence-number comparisons that survive the wrap at 2^32: a is before b when the signed
// distance from b to a is negative (serial-number arithmetic).

#include <cstdint>

namespace tcp::socket {

inline bool SeqLT(std::uint32_t a, std::uint32_t b) {
  return static_cast<std::int32_t>(a - b) < 0;
}
inline bool SeqLE(std::uint32_t a, std::uint32_t b) {
  return static_cast<std::int32_t>(a - b) <= 0;
}
inline bool SeqGT(std::uint32_t a, std::uint32_t b) {
  return SeqLT(b, a);
}
inline bool SeqGE(std::uint32_t a, std::uint32_t b) {
  return SeqLE(b, a);
}

}  // namespace tcp::socket
