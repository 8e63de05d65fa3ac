#pragma once
// The TCP options a standard stack exchanges: maximum segment size (RFC 9293 3.1), window scale
// and timestamps (RFC 7323), SACK-permitted and SACK blocks (RFC 2018). Parsed from and encoded
// to the option bytes after the 20-byte header.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace wire {

inline constexpr std::uint8_t kOptionEnd = 0;
inline constexpr std::uint8_t kOptionNop = 1;
inline constexpr std::uint8_t kOptionWindowScale = 3;
inline constexpr std::uint8_t kOptionSackPermitted = 4;
inline constexpr std::uint8_t kOptionSack = 5;
inline constexpr std::uint8_t kOptionTimestamps = 8;

// Calls fn(kind, value) for each option of a list (RFC 9293 3.1: kind 0 ends the list, kind 1
// is one byte of padding, every other kind has a length byte counting itself and the kind). A
// malformed list ends the walk after what was read before.
template <class Fn>
void ForEachOption(std::span<const std::uint8_t> b, Fn&& fn) {
  std::size_t i = 0;
  while (i < b.size()) {
    const std::uint8_t kind = b[i];
    if (kind == kOptionEnd) break;
    if (kind == kOptionNop) {
      ++i;
      continue;
    }
    if (i + 1 >= b.size()) break;
    const std::size_t len = b[i + 1];
    if (len < 2 || i + len > b.size()) break;
    fn(kind, b.subspan(i + 2, len - 2));
    i += len;
  }
}
// RFC 7323 2.3: a larger shift is taken as 14.
inline constexpr std::uint8_t kMaxWindowShift = 14;
// The data offset field counts at most 60 header bytes.
inline constexpr std::size_t kMaxOptionBytes = 40;
// RFC 2018 3: four blocks fill the option space; three fit beside timestamps.
inline constexpr std::size_t kMaxSackBlocks = 4;

struct SackBlock {
  std::uint32_t Left = 0;   // first byte held
  std::uint32_t Right = 0;  // one past the last
  bool operator==(const SackBlock&) const = default;
};

struct Timestamps {
  std::uint32_t Value = 0;
  std::uint32_t Echo = 0;
  bool operator==(const Timestamps&) const = default;
};

struct TcpOptions {
  std::optional<std::uint16_t> Mss;
  std::optional<std::uint8_t> WindowShift;
  bool SackPermitted = false;
  std::optional<Timestamps> Ts;
  std::array<SackBlock, kMaxSackBlocks> Sack{};
  std::size_t SackCount = 0;

  std::span<const SackBlock> SackBlocks() const { return {Sack.data(), SackCount}; }
  void AddSack(SackBlock b) {
    if (SackCount < kMaxSackBlocks) Sack[SackCount++] = b;
  }
};

// Option bytes as they go on the wire, padded with NOPs to a multiple of four.
struct OptionBytes {
  std::array<std::uint8_t, kMaxOptionBytes> Bytes{};
  std::uint8_t Len = 0;
  std::span<const std::uint8_t> View() const { return {Bytes.data(), Len}; }
};

// Reads a list of options (kind 0 ends it, kind 1 is one byte of padding, every other kind has
// a length byte). Options of a wrong length are skipped; a malformed list yields what was read
// before the fault.
TcpOptions ParseOptions(std::span<const std::uint8_t> bytes);

// Encodes the options set in `o`; SACK blocks that no longer fit are left out (the first ones,
// the most recent, are kept).
OptionBytes EncodeOptions(const TcpOptions& o);

}  // namespace wire
