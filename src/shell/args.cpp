#include "shell/args.hpp"

#include <charconv>

namespace shell {

namespace {

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

util::Unexpected NotANumber(std::string_view text) {
  return util::Unexpected(util::Error(ArgError::NotANumber, "not a number: " + std::string(text)));
}

util::Unexpected OutOfRange(std::string_view text) {
  return util::Unexpected(util::Error(ArgError::OutOfRange, "out of range: " + std::string(text)));
}

}  // namespace

util::Result<std::int64_t> ParseInt(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (!AllDigits(digits)) return NotANumber(text);
  // Parse the magnitude with the sign so that the most negative value fits.
  std::string with_sign = negative ? "-" : "";
  with_sign.append(digits);
  std::int64_t value = 0;
  auto [ptr, ec] = std::from_chars(with_sign.data(), with_sign.data() + with_sign.size(), value);
  if (ec != std::errc() || ptr != with_sign.data() + with_sign.size()) return OutOfRange(text);
  return value;
}

util::Result<std::uint16_t> ParseId(std::string_view text) {
  const util::Result<std::int64_t> value = ParseInt(text);
  if (!value) return util::Unexpected(value.error());
  if (*value < 0 || *value > 65535) return OutOfRange(text);
  return static_cast<std::uint16_t>(*value);
}

util::Result<std::optional<std::uint16_t>> ParseSocketId(std::string_view text) {
  const util::Result<std::uint16_t> id = ParseId(text);
  if (id) return std::optional<std::uint16_t>(*id);
  if (id.error() == util::Error(ArgError::NotANumber, "")) return util::Unexpected(id.error());
  return std::optional<std::uint16_t>();
}

util::Result<std::uint16_t> ParseUint16(std::string_view text) {
  if (!AllDigits(text)) return NotANumber(text);
  std::uint16_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return OutOfRange(text);
  return value;
}

std::string JoinFrom(const std::vector<std::string>& words, std::size_t first) {
  std::string out;
  // A start at or past the end gives an empty string.
  for (std::size_t i = first; i < words.size(); ++i) {
    if (i > first) out += ' ';
    out += words[i];
  }
  return out;
}

}  // namespace shell
