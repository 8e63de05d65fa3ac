/*
 * Builds, checks and reads ICMP messages held as plain bytes. The builders fill in type, code and
 * data first and store the checksum last, since it covers the whole message. EchoReply answers
 * only what IsValidIcmp passes, whereas ParseIcmpHead and ParseQuoted look at lengths but not at
 * the checksum, so a caller that needs an intact message has to call IsValidIcmp itself.
 */
#include "wire/icmp_message.hpp"

#include <algorithm>

#include "util/byteorder.hpp"
#include "wire/checksum.hpp"

namespace wire {

namespace {

constexpr std::size_t kOffType = 0;
constexpr std::size_t kOffCode = 1;
constexpr std::size_t kOffChecksum = 2;
constexpr std::size_t kOffId = 4;
constexpr std::size_t kOffSeq = 6;

// Must run after the last change to the message. The field is cleared first because
// ComputeChecksum sums it with the rest, and the copy made by EchoReply still holds the request's
// checksum.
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

std::vector<std::uint8_t> EchoRequest(std::uint16_t id, std::uint16_t seq,
                                      std::span<const std::uint8_t> data) {
  // The vector starts out zeroed, so the code is 0 without being written.
  std::vector<std::uint8_t> message(kIcmpHeaderLen + data.size());
  message[kOffType] = kEchoRequest;
  util::StoreBE16(message.data() + kOffId, id);
  util::StoreBE16(message.data() + kOffSeq, seq);
  std::copy(data.begin(), data.end(), message.begin() + kIcmpHeaderLen);
  StoreChecksum(message);
  return message;
}

std::optional<IcmpHead> ParseIcmpHead(std::span<const std::uint8_t> message) {
  if (message.size() < kIcmpHeaderLen) return std::nullopt;
  return IcmpHead{message[kOffType], message[kOffCode], util::LoadBE16(message.data() + kOffId),
                  util::LoadBE16(message.data() + kOffSeq)};
}

std::optional<QuotedDatagram> ParseQuoted(std::span<const std::uint8_t> error_message) {
  if (error_message.size() < kIcmpHeaderLen) return std::nullopt;
  const std::span<const std::uint8_t> quoted = error_message.subspan(kIcmpHeaderLen);
  QuotedDatagram d;
  // Parse reads the version but accepts any value, so it is compared here.
  if (!d.Header.Parse(quoted) || d.Header.Version != 4) return std::nullopt;
  // Parse has made sure that Len bytes are there, so the subspan stays in range. Payload is a view
  // into error_message and must not outlive those bytes.
  d.Payload = quoted.subspan(static_cast<std::size_t>(d.Header.Len));
  if (d.Payload.size() > kQuotedPayload) d.Payload = d.Payload.first(kQuotedPayload);
  return d;
}

std::vector<std::uint8_t> IcmpErrorMessage(std::uint8_t type, std::uint8_t code,
                                           std::span<const std::uint8_t> header,
                                           std::span<const std::uint8_t> payload) {
  // A shorter payload is quoted whole: 3 bytes after a 20-byte header give a message of 8 + 20 + 3
  // = 31 bytes.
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
