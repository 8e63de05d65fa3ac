#pragma once
// Number parsing for the socket commands' arguments.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

// A signed decimal integer: an optional sign, then one or more decimal digits, nothing else,
// within 64 bits.
std::optional<std::int64_t> ParseInt(std::string_view text);
// A port or socket ID: ParseInt's integer, taken only within 0..65535 (never wrapped).
std::optional<std::uint16_t> ParseId(std::string_view text);
// An unsigned decimal number from 0 to 65535, without a sign.
std::optional<std::uint16_t> ParseUint16(std::string_view text);
// The words from `first` on, joined with one blank between each two.
std::string JoinFrom(const std::vector<std::string>& words, std::size_t first);

}  // namespace shell
