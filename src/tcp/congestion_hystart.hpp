#pragma once
// HyStart++ (RFC 9406): a slow start that ends before the queue overflows, by watching the
// delay. Each round (from the send of the byte then next to its acknowledgement) keeps the
// least round trip its acknowledgements measured; once a round's least is above the previous
// round's by a threshold, the queue is building: growth slows to a quarter (conservative slow
// start) for up to five rounds and then congestion avoidance begins, unless a round trip
// below the one that started it shows the rise was noise, which resumes slow start.

#include <chrono>
#include <optional>

#include "tcp/seq.hpp"

namespace tcp {

class HyStartPlusPlus {
 public:
  // RFC 9406 4.3.
  static constexpr std::chrono::nanoseconds kMinRttThresh = std::chrono::milliseconds(4);
  static constexpr std::chrono::nanoseconds kMaxRttThresh = std::chrono::milliseconds(16);
  static constexpr int kMinRttDivisor = 8;
  static constexpr int kNRttSample = 8;
  static constexpr int kCssGrowthDivisor = 4;
  static constexpr int kCssRounds = 5;

  enum class Phase { SlowStart, Conservative, Over };

  // An acknowledgement in slow start that leaves `una` the oldest byte unacknowledged, with
  // `nxt` the next to send and `rtt` the round trip it measured, if any. Returns the phase its
  // growth follows: in Conservative slow start a kCssGrowthDivisor-th of slow start's; Over
  // when congestion avoidance begins with it.
  Phase OnAck(Seq una, Seq nxt, std::optional<std::chrono::nanoseconds> rtt);

  Phase Current() const { return phase_; }

 private:
  using Rtt = std::optional<std::chrono::nanoseconds>;  // nullopt: none yet (infinity)

  Phase phase_ = Phase::SlowStart;
  std::optional<Seq> window_end_;
  Rtt last_round_min_;
  Rtt current_round_min_;
  Rtt css_baseline_;
  int samples_ = 0;     // in the current round
  int css_rounds_ = 0;  // rounds begun in conservative slow start
};

}  // namespace tcp
