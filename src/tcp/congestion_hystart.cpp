#include "tcp/congestion_hystart.hpp"

#include <algorithm>

namespace tcp {

HyStartPlusPlus::Phase HyStartPlusPlus::OnAck(Seq una, Seq nxt,
                                              std::optional<std::chrono::nanoseconds> rtt) {
  if (phase_ == Phase::Over) return phase_;
  // RFC 9406 4.2: a round ends once the byte that was next at its start is acknowledged.
  if (!window_end_ || una >= *window_end_) {
    window_end_ = nxt;
    last_round_min_ = current_round_min_;
    current_round_min_.reset();
    samples_ = 0;
    if (phase_ == Phase::Conservative && ++css_rounds_ >= kCssRounds) {
      phase_ = Phase::Over;
      return phase_;
    }
  }
  if (rtt) {
    current_round_min_ = current_round_min_ ? std::min(*current_round_min_, *rtt) : *rtt;
    ++samples_;
  }
  if (samples_ < kNRttSample || !current_round_min_) return phase_;
  if (phase_ == Phase::SlowStart && last_round_min_) {
    const std::chrono::nanoseconds thresh = std::clamp<std::chrono::nanoseconds>(
        *last_round_min_ / kMinRttDivisor, kMinRttThresh, kMaxRttThresh);
    if (*current_round_min_ >= *last_round_min_ + thresh) {
      css_baseline_ = current_round_min_;
      css_rounds_ = 0;
      phase_ = Phase::Conservative;
    }
  } else if (phase_ == Phase::Conservative && *current_round_min_ < *css_baseline_) {
    // The rise was not a queue: slow start goes on.
    css_baseline_.reset();
    phase_ = Phase::SlowStart;
  }
  return phase_;
}

}  // namespace tcp
