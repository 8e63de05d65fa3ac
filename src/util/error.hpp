#pragma once
// Errors are plain values: a code and a message text. An error the code tests for has a code
// of its own and compares by it; any other error has code kOther and compares by its text.

#include <cstdint>
#include <string>
#include <utility>

namespace util {

enum class ErrorCode : std::uint8_t {
  kOther,  // an error nobody tests for; its text is all it says
  // Socket calls (tcp/proto/errors.hpp).
  kTcpPortInUse,
  kConnectionClosed,
  kDestHostUnreachable,
  kInvalidIPAddress,
  kNoRouteToHost,
  kDestPortNotExist,
  kEOF,
  kConnectionRefused,
  kConnectionReset,
  kConnectionTimedOut,
  kNoFreePort,
  // Route resolution (ipstack/forwarding.hpp).
  kNoRoute,
  kMaxRecursionDepth,
  // Packet conversions (ipstack/ip.hpp, ipv4header/ipv4header.hpp).
  kInvalidChecksum,
  kMarshalHeader,
  kNilHeader,
  kHeaderTooShort,
  kExtHeaderTooShort,
  kMissingAddress,
  kBufferTooSmall,
  // UDP ports (udp/ports.hpp).
  kUdpPortInUse,
};

class Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}
  Error(ErrorCode code, std::string text) : code_(code), text_(std::move(text)) {}

  ErrorCode Code() const { return code_; }
  const std::string& Text() const { return text_; }
  bool operator==(const Error& other) const {
    return code_ == other.code_ && (code_ != ErrorCode::kOther || text_ == other.text_);
  }

 private:
  ErrorCode code_ = ErrorCode::kOther;
  std::string text_;
};

}  // namespace util
