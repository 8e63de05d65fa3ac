#pragma once
// Wire form of TCP segments: the header in host form, the segment record, and its codec.
// Headers are written as 20 bytes without options, except a SYN+ACK that answers a standard
// stack: it announces the maximum segment size (24 bytes).

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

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

// Payload views bytes owned by Storage: on input the arriving datagram's buffer, on output
// whatever the builder was given (it may be empty when the caller keeps the bytes alive).
struct TcpPacket {
  TCPHeaderFields Header;
  std::shared_ptr<const void> Storage;
  std::span<const std::uint8_t> Payload;
  // The maximum segment size option: read from an arriving segment's options, written (with
  // DataOffset 24) when set on an outgoing one.
  std::optional<std::uint16_t> Mss;
  // Every option byte: those that arrived, or those to write after the header (then in place of
  // the MSS option alone, and with DataOffset 20 plus their length).
  OptionBytes Options{};
};

// Writes the 20 header bytes exactly as Marshal does (checksum field as the record holds it).
void EncodeHeader(const TCPHeaderFields& h, std::uint8_t* out20);

inline constexpr std::uint8_t kOptionMss = 2;
inline constexpr std::size_t kMssOptionLen = 4;
// The option bytes that announce `mss`.
std::array<std::uint8_t, kMssOptionLen> MssOption(std::uint16_t mss);

// True when the segment came from a standard stack: those always send options, nodes never.
inline bool CarriesOptions(const TCPHeaderFields& h) {
  return h.DataOffset > kTcpHeaderLen;
}

// Header (with the MSS option when Mss is set) followed by the payload.
std::vector<std::uint8_t> MarshalTcpPacket(const TcpPacket& p);

// Decodes a segment whose bytes live in `storage`. nullopt when shorter than 20 bytes or when
// the data offset is below 20 or past the end. The checksum is not checked here.
std::optional<TcpPacket> UnmarshalTcpPacket(std::span<const std::uint8_t> bytes,
                                            std::shared_ptr<const void> storage);

// TCP checksum over the pseudo-header (addresses, protocol 6, length 20 + payload), the 20
// header bytes and the payload.
using Addr4 = std::array<std::uint8_t, 4>;

// `src` is the segment's sender, `dst` its receiver. The header's Checksum field is summed with
// the value it holds; builders pass 0.
std::uint16_t ComputeTCPChecksum(const TCPHeaderFields& header, const Addr4& src, const Addr4& dst,
                                 std::span<const std::uint8_t> payload);

// True when the segment's bytes as they arrived (header with any options, and data) carry a
// correct checksum for these addresses.
bool VerifyTCPSegment(std::span<const std::uint8_t> segment, const Addr4& src, const Addr4& dst);

}  // namespace wire
