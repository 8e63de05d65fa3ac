#pragma once
// Initial sequence numbers after RFC 6528: ISN = M + F(local address, local port, remote
// address, remote port, secret). M is a clock ticking every 4 microseconds since the node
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

// Marks the start of the clock (tick 0) at `now` and draws the secret. Called once by the node's
// start-up, which stops when the random source fails; a process that never calls it (a test)
// counts from the clock's epoch and draws the secret on first use.
util::Result<void> StartISNClock(util::Clock::time_point now);

// M at `now` (the node's time): the 4 microsecond ticks since the clock started, wrapping at 2^32.
std::uint32_t ISNClockTicks(util::Clock::time_point now);
// The ticks in a stretch of time, wrapping at 2^32.
std::uint32_t ISNTicks(std::chrono::nanoseconds elapsed);

// F under a given key. Addresses are in host order (10.0.0.1 is 0x0A000001).
std::uint32_t ISNOffset(const ISNKey& key, std::uint32_t local_ip, std::uint16_t local_port,
                        std::uint32_t remote_ip, std::uint16_t remote_port);

// M + F under this process's secret.
std::uint32_t CurrentISN(util::Clock::time_point now, std::uint32_t local_ip,
                         std::uint16_t local_port, std::uint32_t remote_ip,
                         std::uint16_t remote_port);

}  // namespace tcp
