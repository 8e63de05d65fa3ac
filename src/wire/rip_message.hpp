#pragma once
// The RIP version 2 message codec (RFC 2453 4): a 4-byte header and up to 25 route entries of
// 20 bytes. Parsing validates the whole message before anything reads it; the codec holds no
// state and never logs.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "util/netaddr.hpp"
#include "util/result.hpp"

namespace wire {

inline constexpr std::uint16_t kRipPort = 520;
inline constexpr std::uint32_t kRipInfinity = 16;
inline constexpr std::size_t kRipMaxEntries = 25;
inline constexpr std::size_t kRipHeaderLen = 4;
inline constexpr std::size_t kRipEntryLen = 20;
inline constexpr std::uint16_t kFamilyInet = 2;

// 224.0.0.9, the group of RIP version 2 routers.
util::Addr RipMulticastGroup();

enum class RipCommand : std::uint8_t { Request = 1, Response = 2 };

struct RipEntry {
  std::uint16_t Family = kFamilyInet;
  std::uint16_t Tag = 0;
  util::Prefix Prefix;  // host bits clear
  util::Addr NextHop = util::Addr::V4(0);
  std::uint32_t Metric = kRipInfinity;
};

// Why a message was refused (its size, its header or one of its entries); the error's text
// says it in words.
enum class RipParseError { BadSize, BadHeader, BadEntry };

struct RipMessage {
  wire::RipCommand Command = RipCommand::Response;
  std::vector<RipEntry> Entries;

  // One entry of family 0 and metric 16: "send me your whole table" (RFC 2453 3.9.1).
  bool IsWholeTableRequest() const;
};

// Parses and validates `bytes`: version 2, a known command, whole entries and at most 25 of
// them, family 2 (0 only in a whole-table request), a contiguous netmask, no address bits
// outside it, a unicast network, and in a Response metrics from 1 to 16.
util::Result<RipMessage> ParseRip(std::span<const std::uint8_t> bytes);

// The message's bytes; the caller keeps it at kMaxEntries entries or fewer.
std::vector<std::uint8_t> EncodeRip(const RipMessage& message);

RipMessage WholeTableRequest();

}  // namespace wire
