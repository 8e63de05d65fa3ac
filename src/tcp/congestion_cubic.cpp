#include "tcp/congestion_cubic.hpp"

#include <algorithm>
#include <cmath>

namespace tcp {

namespace {

// RFC 9438 4.2: the target is W_cubic(t + RTT), at most 1.5 times the window.
constexpr double kMaxTargetGrowth = 1.5;

}  // namespace

void CubicRule::Reduce() {
  const double cwnd = static_cast<double>(cwnd_) / mss_;
  // Fast convergence: a flow whose window shrank since the last loss gives way.
  w_max_ = cwnd < w_last_max_ ? cwnd * (1.0 + kBeta) / 2.0 : cwnd;
  w_last_max_ = cwnd;
  ssthresh_ = std::max<std::uint32_t>(static_cast<std::uint32_t>(cwnd_ * kBeta), 2 * mss_);
  epoch_.reset();
  counted_ = 0;
}

void CubicRule::OnLoss(std::uint32_t, util::Clock::time_point) {
  Reduce();
  cwnd_ = ssthresh_;
}

void CubicRule::OnTimeout(std::uint32_t, util::Clock::time_point) {
  Reduce();
  cwnd_ = mss_;
}

void CubicRule::StartEpoch(util::Clock::time_point now) {
  epoch_ = now;
  const double cwnd = static_cast<double>(cwnd_) / mss_;
  if (w_max_ < cwnd) w_max_ = cwnd;  // no loss yet, or grown past it in slow start
  k_ = std::cbrt((w_max_ - cwnd) / kC);
  w_est_ = cwnd;
}

void CubicRule::OnAck(const AckEvent& ack) {
  const std::uint32_t acked = ack.Acked;
  if (cwnd_ < ssthresh_ && ssthresh_ == kUnbounded) {
    switch (hystart_.OnAck(ack.Una, ack.Nxt, ack.Rtt)) {
      case HyStartPlusPlus::Phase::SlowStart:
        RenoGrowth(acked);
        return;
      case HyStartPlusPlus::Phase::Conservative:
        RenoGrowth(acked, HyStartPlusPlus::kCssGrowthDivisor);
        return;
      case HyStartPlusPlus::Phase::Over:
        ssthresh_ = cwnd_;  // RFC 9406 4.2: congestion avoidance from here
        break;
    }
  }
  if (cwnd_ < ssthresh_) {
    RenoGrowth(acked);
    return;
  }
  const util::Clock::time_point now = ack.Now;
  if (!epoch_) StartEpoch(now);
  const double cwnd = static_cast<double>(cwnd_) / mss_;
  const double segments_acked = static_cast<double>(acked) / mss_;
  const double t = std::chrono::duration<double>(now - *epoch_).count();
  const double rtt = std::chrono::duration<double>(ack.Srtt).count();
  // RFC 9438 4.3: what Reno with CUBIC's decrease would have now.
  w_est_ += kAlpha * segments_acked / cwnd;
  double next = cwnd;
  if (WindowAt(t) < w_est_) {
    next = w_est_;
  } else {
    const double target = std::clamp(WindowAt(t + rtt), cwnd, kMaxTargetGrowth * cwnd);
    next = cwnd + (target - cwnd) / cwnd * segments_acked;
  }
  const double bytes = std::min(next * mss_, static_cast<double>(kUnbounded - 1));
  cwnd_ = std::max(cwnd_, static_cast<std::uint32_t>(bytes));
}

}  // namespace tcp
