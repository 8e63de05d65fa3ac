#pragma once
// CUBIC (RFC 9438): after a loss the window follows W_cubic(t) = C (t - K)^3 + W_max, a curve
// that is flat near the window where the last loss happened and grows fast away from it, never
// below what Reno would have reached (the Reno-friendly region, RFC 9438 4.3). Its first slow
// start is HyStart++ (RFC 9406, as RFC 9438 4.10 suggests); a slow start after a timeout is
// RFC 5681's.

#include <optional>

#include "tcp/congestion_hystart.hpp"
#include "tcp/congestion_window.hpp"

namespace tcp {

class CubicRule final : public WindowRule {
 public:
  // RFC 9438 5: C = 0.4 segments per second cubed, beta_cubic = 0.7.
  static constexpr double kC = 0.4;
  static constexpr double kBeta = 0.7;
  // RFC 9438 4.3: alpha_cubic = 3 (1 - beta) / (1 + beta).
  static constexpr double kAlpha = 3.0 * (1.0 - kBeta) / (1.0 + kBeta);

  using WindowRule::WindowRule;

  void OnAck(const AckEvent& ack) override;
  void OnLoss(std::uint32_t flight, util::Clock::time_point now) override;
  void OnTimeout(std::uint32_t flight, util::Clock::time_point now) override;

  // W_cubic at `t` seconds into the current epoch, in segments (RFC 9438 4.2, figure 1).
  double WindowAt(double t) const { return kC * (t - k_) * (t - k_) * (t - k_) + w_max_; }
  double K() const { return k_; }
  double WMax() const { return w_max_; }
  HyStartPlusPlus::Phase SlowStartPhase() const { return hystart_.Current(); }

 private:
  // RFC 9438 4.6 and 4.7: W_max and the new threshold at a congestion event.
  void Reduce();
  // RFC 9438 4.2: the epoch begins with the first acknowledgement in congestion avoidance.
  void StartEpoch(util::Clock::time_point now);

  double w_max_ = 0;       // segments
  double w_last_max_ = 0;  // for fast convergence (RFC 9438 4.7)
  double k_ = 0;           // seconds
  double w_est_ = 0;       // the Reno-friendly estimate, segments
  std::optional<util::Clock::time_point> epoch_;
  HyStartPlusPlus hystart_;
};

}  // namespace tcp
