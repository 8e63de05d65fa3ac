#pragma once
// TCP checksum over the pseudo-header (addresses, protocol 6, length 20 + payload), the 20
// header bytes and the payload.

#include <array>
#include <cstdint>
#include <span>

#include "wire/tcp_segment.hpp"

namespace wire {

using Addr4 = std::array<std::uint8_t, 4>;

// `src` is the segment's sender, `dst` its receiver. The header's Checksum field is summed with
// the value it holds; builders pass 0.
std::uint16_t ComputeTCPChecksum(const TCPHeaderFields& header, const Addr4& src, const Addr4& dst,
                                 std::span<const std::uint8_t> payload);

// True when the segment's bytes as they arrived (header with any options, and data) carry a
// correct checksum for these addresses.
bool VerifyTCPSegment(std::span<const std::uint8_t> segment, const Addr4& src, const Addr4& dst);

}  // namespace wire
