#include "tcp/rtt.hpp"

#include <algorithm>
#include <cstdint>

namespace tcp {

std::chrono::nanoseconds RttEstimator::Smoothed(std::chrono::nanoseconds srtt,
                                                std::chrono::nanoseconds sample) {
  if (srtt == kInitial) return sample;
  const double smoothed = kAlpha * static_cast<double>(srtt.count()) +
                          (1 - kAlpha) * static_cast<double>(sample.count());
  return std::chrono::nanoseconds(static_cast<std::int64_t>(smoothed));
}

std::chrono::nanoseconds RttEstimator::Timeout(std::chrono::nanoseconds srtt, int multiplier) {
  const auto rto = std::chrono::nanoseconds(
      static_cast<std::int64_t>(kRtoFactor * static_cast<double>(srtt.count())));
  return std::clamp(rto, kMinRto, kMaxRto) * multiplier;
}

}  // namespace tcp
