#pragma once
// The round-trip estimate of a classic-profile connection and the retransmission timeout it
// gives: an exponentially weighted average of the samples, times a fixed factor, within bounds
// (the original procedure of RFC 793 3.7, with ALPHA, BETA, LBOUND and UBOUND; the standard
// profile's timer follows RFC 6298, rto.hpp).

#include <chrono>

namespace tcp {

class RttEstimator {
 public:
  // The estimate before any sample. A sample never replaces it by this exact value.
  static constexpr std::chrono::nanoseconds kInitial = std::chrono::seconds(1);
  // Weight of the old estimate in the average.
  static constexpr double kAlpha = 0.9;
  // The timeout is this many estimates, within [kMinRto, kMaxRto], times the multiplier.
  static constexpr double kRtoFactor = 1.3;
  static constexpr std::chrono::nanoseconds kMinRto = std::chrono::milliseconds(100);
  static constexpr std::chrono::nanoseconds kMaxRto = std::chrono::seconds(5);

  std::chrono::nanoseconds Srtt() const { return srtt_; }
  void Sample(std::chrono::nanoseconds rtt) { srtt_ = Smoothed(srtt_, rtt); }
  std::chrono::nanoseconds Rto(int multiplier) const { return Timeout(srtt_, multiplier); }

  // The estimate after a sample: the sample itself while the estimate is kInitial, otherwise
  // kAlpha * srtt + (1 - kAlpha) * sample in double precision, truncated to nanoseconds.
  static std::chrono::nanoseconds Smoothed(std::chrono::nanoseconds srtt,
                                           std::chrono::nanoseconds sample);
  // clamp(floor(kRtoFactor * srtt), kMinRto, kMaxRto) * multiplier.
  static std::chrono::nanoseconds Timeout(std::chrono::nanoseconds srtt, int multiplier);

 private:
  std::chrono::nanoseconds srtt_ = kInitial;
};

}  // namespace tcp
