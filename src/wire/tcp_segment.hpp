#pragma once
// Wire form of TCP segments (RFC 9293 3.1): the header in host form, the segment record, and its
// codec. A classic node writes 20-byte headers without options, except a SYN+ACK that answers
// a standard stack: it announces the maximum segment size (24 bytes).

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "wire/tcp_options.hpp"

namespace wire {

inline constexpr std::uint8_t kFin = 0x01;
inline constexpr std::uint8_t kSyn = 0x02;
inline constexpr std::uint8_t kRst = 0x04;
inline constexpr std::uint8_t kAck = 0x10;
inline constexpr std::uint8_t kFinAck = 0x11;
inline constexpr std::uint8_t kSynAck = 0x12;
// The bits that give a segment its meaning; PSH, URG, ECE and CWR change nothing here.
inline constexpr std::uint8_t kControlBits = kFin | kSyn | kRst | kAck;

inline constexpr std::size_t kTcpHeaderLen = 20;
inline constexpr int kTcpProtocol = 6;

struct TCPHeaderFields {
  std::uint16_t SrcPort = 0;
  std::uint16_t DstPort = 0;
  std::uint32_t SeqNum = 0;
  std::uint32_t AckNum = 0;
  std::uint8_t DataOffset = 0;  // header length in bytes (wire value times 4)
  std::uint8_t Flags = 0;
  std::uint16_t WindowSize = 0;
  std::uint16_t Checksum = 0;
  // The urgent pointer is written as 0 and not read: no segment here is urgent.
};

// An arrived segment. Payload views bytes owned by Storage, the arriving datagram's buffer (it
// may be empty when the caller keeps the bytes alive).
struct TcpPacket {
  TCPHeaderFields Header;
  std::shared_ptr<const void> Storage;
  std::span<const std::uint8_t> Payload;
  std::optional<std::uint16_t> Mss;  // the maximum segment size option, if among the options
  OptionBytes Options{};             // every option byte that arrived
};

inline constexpr std::uint8_t kOptionMss = 2;
inline constexpr std::size_t kMssOptionLen = 4;

// True when the segment came from a standard stack: those always send options, nodes never.
inline bool CarriesOptions(const TCPHeaderFields& h) {
  return h.DataOffset > kTcpHeaderLen;
}

using Addr4 = std::array<std::uint8_t, 4>;

// Writes the header of `h` with `options` after it into the front of `segment`, whose payload is
// already in place behind them (at kTcpHeaderLen + options.size()), and the checksum over the
// pseudo-header (`src` sends, `dst` receives), header, options and payload. The data offset is
// that of the options (a multiple of four); h's DataOffset and Checksum are not read.
void EncodeTcpSegment(const TCPHeaderFields& h, std::span<const std::uint8_t> options,
                      const Addr4& src, const Addr4& dst, std::span<std::uint8_t> segment);

// Decodes a segment from `src` to `dst` whose bytes live in `storage`. nullopt when shorter
// than 20 bytes, when the data offset is below 20 or past the end, or when the checksum over
// the pseudo-header and every byte (options and data included) is wrong.
std::optional<TcpPacket> UnmarshalTcpPacket(std::span<const std::uint8_t> bytes, const Addr4& src,
                                            const Addr4& dst, std::shared_ptr<const void> storage);

}  // namespace wire
