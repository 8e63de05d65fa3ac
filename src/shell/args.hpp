#pragma once
// Number parsing for the socket commands' arguments.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace shell {

// Why an argument was not taken as a number.
enum class ArgError { NotANumber, OutOfRange };

// A signed decimal integer: an optional sign, then one or more decimal digits, nothing else,
// within 64 bits.
util::Result<std::int64_t> ParseInt(std::string_view text);
// A port or socket ID: ParseInt's integer, taken only within 0..65535 (never wrapped).
util::Result<std::uint16_t> ParseId(std::string_view text);
// A socket ID: ParseInt's integer (or a longer run of digits). One outside 0..65535 names no
// socket (nullopt): an ID is never wrapped onto another socket.
util::Result<std::optional<std::uint16_t>> ParseSocketId(std::string_view text);
// An unsigned decimal number from 0 to 65535, without a sign.
util::Result<std::uint16_t> ParseUint16(std::string_view text);
// The words from `first` on, joined with one blank between each two.
std::string JoinFrom(const std::vector<std::string>& words, std::size_t first);

}  // namespace shell
