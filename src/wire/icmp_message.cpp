#include "wire/icmp_message.hpp"

#include <algorithm>

#include "util/byteorder.hpp"
#include "wire/checksum.hpp"

namespace wire {

namespace {

constexpr std::size_t kOffType = 0;
constexpr std::size_t kOffCode = 1;
constexpr std::size_t kOffChecksum = 2;

void StoreChecksum(std::vector<std::uint8_t>& message) {
  util::StoreBE16(message.data() + kOffChecksum, 0);
  util::StoreBE16(message.data() + kOffChecksum, wire::ComputeChecksum(message));
}

}  // namespace

bool IsIcmpError(std::uint8_t type) {
  switch (type) {
    case kDestinationUnreachable:
    case kSourceQuench:
    case kRedirect:
    case kTimeExceeded:
    case kParameterProblem:
      return true;
    default:
      return false;
  }
}

bool IsValidIcmp(std::span<const std::uint8_t> message) {
  return message.size() >= kIcmpHeaderLen && wire::OnesComplementSum(message) == 0xffff;
}

std::optional<std::vector<std::uint8_t>> EchoReply(std::span<const std::uint8_t> message) {
  if (!IsValidIcmp(message) || message[kOffType] != kEchoRequest) return std::nullopt;
  std::vector<std::uint8_t> reply(message.begin(), message.end());
  reply[kOffType] = kEchoReply;
  reply[kOffCode] = 0;
  StoreChecksum(reply);
  return reply;
}

std::vector<std::uint8_t> IcmpErrorMessage(std::uint8_t type, std::uint8_t code,
                                           std::span<const std::uint8_t> header,
                                           std::span<const std::uint8_t> payload) {
  const std::size_t quoted = std::min(payload.size(), kQuotedPayload);
  std::vector<std::uint8_t> message(
      kIcmpHeaderLen);  // the four bytes after the checksum are unused
  message[kOffType] = type;
  message[kOffCode] = code;
  message.insert(message.end(), header.begin(), header.end());
  message.insert(message.end(), payload.begin(), payload.begin() + quoted);
  StoreChecksum(message);
  return message;
}

}  // namespace wire
