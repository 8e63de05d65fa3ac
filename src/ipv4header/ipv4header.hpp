#pragma once
// The IPv4 header record and its byte codec (RFC 791 layout, big-endian).

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "util/error.hpp"
#include "util/netaddr.hpp"

namespace ipv4header {

inline constexpr int HeaderLen = 20;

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

  // Errors: "nil header", "header too short", "extension header too short".
  util::Error Parse(std::span<const std::uint8_t> bytes);
  // Errors: "header too short", "missing address".
  std::pair<std::vector<std::uint8_t>, util::Error> Marshal() const;
};

std::pair<IPv4Header, util::Error> ParseHeader(std::span<const std::uint8_t> bytes);

}  // namespace ipv4header
