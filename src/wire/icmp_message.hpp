#pragma once
// The ICMP messages (RFC 792) the node answers and sends: echo request and reply, time
// exceeded and destination unreachable. Messages are plain bytes: the IPv4 payload of protocol 1.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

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
