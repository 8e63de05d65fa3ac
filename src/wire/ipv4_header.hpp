#pragma once
// The IPv4 header record and its byte codec (RFC 791 layout, big-endian).

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "util/error.hpp"
#include "util/netaddr.hpp"
#include "util/result.hpp"

namespace wire {

inline constexpr int kIpv4HeaderLen = 20;
// IHL is four bits, so no header is longer than 15 words.
inline constexpr int kIpv4MaxHeaderLen = 60;

// Byte offsets of the wire fields.
inline constexpr std::size_t kOffVersionIHL = 0;
inline constexpr std::size_t kOffTOS = 1;
inline constexpr std::size_t kOffTotalLen = 2;
inline constexpr std::size_t kOffID = 4;
inline constexpr std::size_t kOffFlagsFragOff = 6;
inline constexpr std::size_t kOffTTL = 8;
inline constexpr std::size_t kOffProtocol = 9;
inline constexpr std::size_t kOffChecksum = 10;
inline constexpr std::size_t kOffSrc = 12;
inline constexpr std::size_t kOffDst = 16;
inline constexpr std::size_t kOffOptions = 20;

// The codec's fixed errors (compared by code).
enum class Ipv4ErrorCode { HeaderTooShort, ExtHeaderTooShort, MissingAddress, BufferTooSmall };
extern const util::Error ErrHeaderTooShort;     // "header too short"
extern const util::Error ErrExtHeaderTooShort;  // "extension header too short"
extern const util::Error ErrMissingAddress;     // "missing address"
extern const util::Error ErrBufferTooSmall;     // "buffer too small"

struct IPv4Header {
  int Version = 0;
  int Len = 0;  // header length in bytes
  int TOS = 0;
  int TotalLen = 0;
  int ID = 0;
  int Flags = 0;
  int FragOff = 0;
  int TTL = 0;
  int Protocol = 0;
  int Checksum = 0;
  util::Addr Src;
  util::Addr Dst;
  std::vector<std::uint8_t> Options;

  // Errors: "header too short", "extension header too short".
  util::Result<void> Parse(std::span<const std::uint8_t> bytes);

  // Length of the wire form that MarshalTo writes: 20 plus the options.
  std::size_t WireLen() const { return kIpv4HeaderLen + Options.size(); }
  // Writes the header into the first WireLen() bytes of `out`. Errors: "header too short",
  // "missing address", and "buffer too small" when `out` is shorter than WireLen().
  util::Result<void> MarshalTo(std::span<std::uint8_t> out) const;
};

}  // namespace wire
