#pragma once
// The arithmetic and the texts of ping in the style of iputils: round-trip statistics, the
// reply's time, the closing summary. Times come from the caller, so a fake clock can drive it.

#include <cstdint>
#include <string>

#include "util/clock.hpp"

namespace shell {

// Round trips in microseconds: min, average, max and mean deviation (the square root of the
// mean square minus the square of the mean).
class RttStats {
 public:
  void Add(util::Clock::duration rtt);
  long long Count() const { return count_; }
  double MinMs() const { return count_ ? min_us_ / 1000.0 : 0; }
  double MaxMs() const { return count_ ? max_us_ / 1000.0 : 0; }
  double AvgMs() const;
  double MdevMs() const;

 private:
  long long count_ = 0;
  double sum_us_ = 0;
  double sum2_us_ = 0;
  double min_us_ = 0;
  double max_us_ = 0;
};

// "time=0.512 ms": three decimals below 1 ms ... none from 100 ms on, as iputils writes it.
std::string RttText(util::Clock::duration rtt);

struct PingTally {
  long long Transmitted = 0;
  long long Received = 0;
  long long Duplicates = 0;
  long long Errors = 0;
};

// The closing lines: "--- DEST ping statistics ---", the counts with the loss and the run's
// time, and the round-trip line when a reply came.
std::string PingSummary(const std::string& destination, const PingTally& tally,
                        util::Clock::duration elapsed, const RttStats& rtt);

}  // namespace shell
