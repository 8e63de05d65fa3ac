/*
 * Sizes a 32-bit congestion window in bytes and picks the rule object that does it for an
 * algorithm. Growth compares cwnd_ with ssthresh_ to choose slow start or avoidance, and counted_
 * carries avoidance's progress between acknowledgements. Losses and timeouts lower both limits and
 * clear that progress.
 */
#include "tcp/congestion_window.hpp"

#include <algorithm>

#include "tcp/congestion_cubic.hpp"

namespace tcp {

namespace {

// RFC 5681 3.1: the initial window by segment size.
std::uint32_t InitialWindow(std::uint32_t mss) {
  if (mss > 2190) return 2 * mss;
  if (mss > 1095) return 3 * mss;
  return 4 * mss;
}

// RFC 3465 2.2: slow start grows by at most L = 2 segments per acknowledgement.
constexpr std::uint32_t kAbcLimitSegments = 2;

}  // namespace

WindowRule::WindowRule(std::uint32_t mss) : mss_(mss), cwnd_(InitialWindow(mss)) {}

NoWindowRule::NoWindowRule(std::uint32_t mss) : WindowRule(mss) {
  // Replaces the base's initial window; growth stops at kUnbounded - 1, so it never reaches this
  // value.
  cwnd_ = kUnbounded;
}

std::uint32_t WindowRule::HalfFlight(std::uint32_t flight) const {
  return std::max(flight / 2, 2 * mss_);
}

void WindowRule::RenoGrowth(std::uint32_t acked, std::uint32_t divisor) {
  if (cwnd_ < ssthresh_) {
    // With mss_ 1000, 3000 acknowledged and divisor 4, the limit gives 2000 and the window grows
    // by 500.
    const std::uint64_t grown =
        std::uint64_t{cwnd_} + std::min(acked, kAbcLimitSegments * mss_) / divisor;
    cwnd_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(grown, kUnbounded - 1));
    return;
  }
  counted_ += acked;
  if (counted_ >= cwnd_) {
    // Subtracts the old window before growing it: 10500 counted against 10000 leaves 500. One call
    // adds at most one segment.
    counted_ -= cwnd_;
    cwnd_ = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(std::uint64_t{cwnd_} + mss_, kUnbounded - 1));
  }
}

void WindowRule::OnAck(const AckEvent& ack) {
  RenoGrowth(ack.Acked);
}

void WindowRule::OnLoss(std::uint32_t flight, util::Clock::time_point) {
  ssthresh_ = HalfFlight(flight);
  cwnd_ = ssthresh_;
  counted_ = 0;
}

void WindowRule::OnTimeout(std::uint32_t flight, util::Clock::time_point) {
  ssthresh_ = HalfFlight(flight);
  cwnd_ = mss_;  // RFC 5681 3.1: the loss window, one segment
  counted_ = 0;
}

std::unique_ptr<WindowRule> MakeWindowRule(CongestionControl cc, std::uint32_t mss) {
  switch (cc) {
    case CongestionControl::Tahoe:
      return std::make_unique<TahoeRule>(mss);
    case CongestionControl::Reno:
    case CongestionControl::NewReno:
      return std::make_unique<RenoRule>(mss);
    case CongestionControl::Cubic:
      return std::make_unique<CubicRule>(mss);
    default:
      return std::make_unique<NoWindowRule>(mss);
  }
}

}  // namespace tcp
