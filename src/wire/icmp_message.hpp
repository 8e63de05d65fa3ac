#pragma once
// The ICMP messages (RFC 792) the node answers and sends: echo request and reply, time
// exceeded and destination unreachable. Messages are plain bytes: the IPv4 payload of protocol 1.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "wire/ipv4_header.hpp"

namespace wire {

inline constexpr int kIcmpProtocol = 1;
// Type, code, checksum and four bytes whose meaning depends on the type.
inline constexpr std::size_t kIcmpHeaderLen = 8;
// How much of a dropped datagram's payload an error message quotes after its IPv4 header.
inline constexpr std::size_t kQuotedPayload = 8;

inline constexpr std::uint8_t kEchoReply = 0;
inline constexpr std::uint8_t kDestinationUnreachable = 3;
inline constexpr std::uint8_t kSourceQuench = 4;
inline constexpr std::uint8_t kRedirect = 5;
inline constexpr std::uint8_t kEchoRequest = 8;
inline constexpr std::uint8_t kTimeExceeded = 11;
inline constexpr std::uint8_t kParameterProblem = 12;

// True for the types that report a problem with another datagram. No error is ever sent about
// one of those, so two nodes cannot answer each other's errors forever.
bool IsIcmpError(std::uint8_t type);

// True when the message is at least a header long and its checksum is right.
bool IsValidIcmp(std::span<const std::uint8_t> message);

// The echo reply to `message`: the same identifier, sequence number and data. Nothing when
// `message` is no valid echo request.
std::optional<std::vector<std::uint8_t>> EchoReply(std::span<const std::uint8_t> message);

// An echo request with identifier `id`, sequence number `seq` and `data`.
std::vector<std::uint8_t> EchoRequest(std::uint16_t id, std::uint16_t seq,
                                      std::span<const std::uint8_t> data);

// The fixed part of a message: type, code and, for echo requests and replies, the identifier
// and sequence number (the four bytes after the checksum).
struct IcmpHead {
  std::uint8_t Type = 0;
  std::uint8_t Code = 0;
  std::uint16_t Id = 0;
  std::uint16_t Seq = 0;
};
// Nothing when the message is shorter than a header; the checksum is not looked at.
std::optional<IcmpHead> ParseIcmpHead(std::span<const std::uint8_t> message);

// What an error message quotes of the datagram it is about: its IPv4 header and the first bytes
// of its payload (at most kQuotedPayload).
struct QuotedDatagram {
  IPv4Header Header;
  std::span<const std::uint8_t> Payload;
};
// Nothing when the message quotes no whole IPv4 header.
std::optional<QuotedDatagram> ParseQuoted(std::span<const std::uint8_t> error_message);

// Destination unreachable codes the node sends (RFC 792, RFC 1812 5.2.7.1).
inline constexpr std::uint8_t kNetUnreachable = 0;
inline constexpr std::uint8_t kProtocolUnreachable = 2;
inline constexpr std::uint8_t kPortUnreachable = 3;

// An error message of `type` and `code` about a dropped datagram: quotes its IPv4 header
// `header` as it arrived and the first eight bytes of its `payload`.
std::vector<std::uint8_t> IcmpErrorMessage(std::uint8_t type, std::uint8_t code,
                                           std::span<const std::uint8_t> header,
                                           std::span<const std::uint8_t> payload);

}  // namespace wire
