#pragma once
// The window rules of the standard profile: how the congestion window grows on
// acknowledgements and falls on a loss. Loss recovery (which segment goes again) is the
// sender's (standard_sender.hpp); a rule hears only the events: bytes newly acknowledged, a loss
// found by duplicate acknowledgements or SACK (fast recovery begins), a retransmission timeout,
// and the end of a recovery. Windows are 32-bit.

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>

#include "tcp/congestion.hpp"
#include "tcp/seq.hpp"
#include "util/clock.hpp"

namespace tcp {

// What an acknowledgement that moved tells a window rule.
struct AckEvent {
  std::uint32_t Acked = 0;  // bytes newly acknowledged
  util::Clock::time_point Now{};
  std::chrono::nanoseconds Srtt{0};
  std::optional<std::chrono::nanoseconds> Rtt;  // the round trip it measured, if it did
  Seq Una;                                      // the oldest byte unacknowledged after it
  Seq Nxt;                                      // the next byte to send
};

class WindowRule {
 public:
  // No congestion control: the peer's window alone bounds the sender.
  static constexpr std::uint32_t kUnbounded = std::numeric_limits<std::uint32_t>::max();

  explicit WindowRule(std::uint32_t mss);
  virtual ~WindowRule() = default;

  std::uint32_t Cwnd() const { return cwnd_; }
  std::uint32_t Ssthresh() const { return ssthresh_; }
  std::uint32_t Mss() const { return mss_; }

  // Bytes newly acknowledged outside fast recovery.
  virtual void OnAck(const AckEvent& ack);
  // A loss found with `flight` bytes outstanding; fast recovery begins.
  virtual void OnLoss(std::uint32_t flight, util::Clock::time_point now);
  // RFC 5681 3.1 (4): the retransmission timer expired.
  virtual void OnTimeout(std::uint32_t flight, util::Clock::time_point now);
  // Fast recovery ended (RFC 6582 3.2 step 3, RFC 6675 5 step 3): the window is the threshold.
  virtual void OnRecoveryEnd() { cwnd_ = ssthresh_; }

 protected:
  // RFC 5681 3.1 (4): half of what was in flight, at least two segments.
  std::uint32_t HalfFlight(std::uint32_t flight) const;
  // RFC 5681 slow start with RFC 3465's limit L of two segments per acknowledgement (and
  // `divisor`-th of it), then congestion avoidance by byte counting (a segment per window
  // acknowledged).
  void RenoGrowth(std::uint32_t acked, std::uint32_t divisor = 1);

  std::uint32_t mss_;
  std::uint32_t cwnd_;
  std::uint32_t ssthresh_ = kUnbounded;  // RFC 5681 3.1: arbitrarily high at first
  std::uint32_t counted_ = 0;            // bytes acknowledged toward the next segment of growth
};

// No congestion control: an unbounded window that no event changes.
class NoWindowRule final : public WindowRule {
 public:
  explicit NoWindowRule(std::uint32_t mss);
  void OnAck(const AckEvent&) override {}
  void OnLoss(std::uint32_t, util::Clock::time_point) override {}
  void OnTimeout(std::uint32_t, util::Clock::time_point) override {}
  void OnRecoveryEnd() override {}
};

// Tahoe: every loss, whether a timeout or a third duplicate, restarts from one segment.
class TahoeRule final : public WindowRule {
 public:
  using WindowRule::WindowRule;
  void OnLoss(std::uint32_t flight, util::Clock::time_point now) override {
    OnTimeout(flight, now);
  }
  void OnRecoveryEnd() override {}
};

// Reno and NewReno (RFC 5681, RFC 6582): on a loss found by acknowledgements the window halves
// instead (the rules differ only in their recovery, which is the sender's).
class RenoRule final : public WindowRule {
 public:
  using WindowRule::WindowRule;
};

// The window rule an algorithm names, for segments of `mss` bytes.
std::unique_ptr<WindowRule> MakeWindowRule(CongestionControl cc, std::uint32_t mss);

}  // namespace tcp
