#pragma once
// Initial sequence numbers after RFC 6528: ISN = M + F(local address, local port, remote
// address, remote port, secret). M is a clock ticking every 4 microseconds since the node's TCP
// started (wrapping in about 4.77 hours), read from the clock rather than counted by a thread; F is
// SipHash-2-4 keyed with a secret drawn once per process, so an outsider can neither guess a
// connection's ISN nor learn one connection's from another's, while a reused four-tuple still moves
// forward with M.

#include <array>
#include <chrono>
#include <cstdint>

#include "util/clock.hpp"
#include "util/result.hpp"

namespace tcp {

using ISNKey = std::array<std::uint8_t, 16>;

enum class ISNError { NoRandomSource };

// Whether the secret could be drawn (it is drawn once per process, on first use). The node's
// start-up stops when the random source failed: every ISN would be guessable.
util::Result<void> CheckISNSecret();

// The ticks in a stretch of time, wrapping at 2^32.
std::uint32_t ISNTicks(std::chrono::nanoseconds elapsed);

// F under a given key. Addresses are in host order (10.0.0.1 is 0x0A000001).
std::uint32_t ISNOffset(const ISNKey& key, std::uint32_t local_ip, std::uint16_t local_port,
                        std::uint32_t remote_ip, std::uint16_t remote_port);

// The ISN clock of one node: M counts from its start (the clock's epoch by default).
class ISNClock {
 public:
  explicit ISNClock(util::Clock::time_point start = {}) : start_(start) {}

  // M at `now` (the node's time): the 4 microsecond ticks since the start, wrapping at 2^32.
  std::uint32_t Ticks(util::Clock::time_point now) const;
  // M + F under this process's secret.
  std::uint32_t ISN(util::Clock::time_point now, std::uint32_t local_ip, std::uint16_t local_port,
                    std::uint32_t remote_ip, std::uint16_t remote_port) const;

 private:
  util::Clock::time_point start_;
};

}  // namespace tcp
