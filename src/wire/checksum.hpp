#pragma once
// The Internet checksum (RFC 1071) shared by IPv4 headers, ICMP messages and TCP segments.
//
// A checksum over several pieces is summed piece by piece into one accumulator: every piece but
// the last must have an even length, so that the 16-bit words line up as in one buffer.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace wire {

// Adds the bytes, taken as 16-bit words, to `acc`. The accumulator holds the words in host
// order; only Fold gives it a meaning.
std::uint64_t AccumulateChecksum(std::span<const std::uint8_t> bytes, std::uint64_t acc = 0);

// Adds the IPv4 pseudo-header that TCP and UDP checksums cover before their own bytes: the
// source and destination addresses, a zero byte, the protocol and the segment's length.
std::uint64_t AccumulatePseudoHeader(const std::array<std::uint8_t, 4>& src,
                                     const std::array<std::uint8_t, 4>& dst, std::uint8_t protocol,
                                     std::size_t length, std::uint64_t acc = 0);

// The one's-complement sum of the accumulated words, folded to 16 bits, as a number (the value
// of a big-endian field).
std::uint16_t FoldChecksum(std::uint64_t acc);

// The one's-complement sum of `bytes` (not complemented). An intact header or message, its
// checksum field included, sums to 0xffff.
std::uint16_t OnesComplementSum(std::span<const std::uint8_t> bytes);

// The value to store in a checksum field that was 0 while `bytes` were summed.
std::uint16_t ComputeChecksum(std::span<const std::uint8_t> bytes);

}  // namespace wire
