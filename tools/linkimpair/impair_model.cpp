#include "linkimpair/impair_model.hpp"

#include <algorithm>

namespace linkimpair {

ImpairModel::ImpairModel(const ImpairRates& rates, std::uint64_t seed)
    : rates_(rates), rng_(seed) {}

// Built from the generator's raw output rather than a standard distribution, whose algorithm
// differs between library implementations: a seed must mean the same run everywhere.
double ImpairModel::Uniform() {
  return static_cast<double>(rng_() >> 11) * 0x1.0p-53;
}

ImpairDecision ImpairModel::Next() {
  const double u_loss = Uniform();
  const double u_dup = Uniform();
  const double u_reorder = Uniform();
  const double u_jitter = Uniform();

  ImpairDecision d;
  if (u_loss < rates_.loss) {
    d.drop = true;
    return d;
  }
  d.duplicate = u_dup < rates_.dup;
  d.hold = !holding_ && u_reorder < rates_.reorder;
  holding_ = d.hold;
  d.jitter_draw = u_jitter;
  d.delay_ms = DelayMs(rates_, u_jitter);
  return d;
}

int ImpairModel::DelayMs(const ImpairRates& rates, double draw) {
  const int span = 2 * rates.jitter_ms + 1;
  const int offset = static_cast<int>(draw * span) - rates.jitter_ms;
  return std::max(0, rates.delay_ms + offset);
}

}  // namespace linkimpair
