#include "shell/ping_stats.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "util/text.hpp"

namespace shell {

namespace {

double Micros(util::Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

}  // namespace

void RttStats::Add(util::Clock::duration rtt) {
  const double us = Micros(rtt);
  min_us_ = count_ == 0 ? us : std::min(min_us_, us);
  max_us_ = count_ == 0 ? us : std::max(max_us_, us);
  ++count_;
  sum_us_ += us;
  sum2_us_ += us * us;
}

double RttStats::AvgMs() const {
  return count_ ? sum_us_ / static_cast<double>(count_) / 1000.0 : 0;
}

double RttStats::MdevMs() const {
  if (count_ == 0) return 0;
  const double n = static_cast<double>(count_);
  const double mean = sum_us_ / n;
  return std::sqrt(std::max(0.0, sum2_us_ / n - mean * mean)) / 1000.0;
}

std::string RttText(util::Clock::duration rtt) {
  const double ms = Micros(rtt) / 1000.0;
  if (ms >= 99.95) return util::Sprintf("time=%.0f ms", ms);
  if (ms >= 9.995) return util::Sprintf("time=%.1f ms", ms);
  if (ms >= 1.0) return util::Sprintf("time=%.2f ms", ms);
  return util::Sprintf("time=%.3f ms", ms);
}

std::string PingSummary(const std::string& destination, const PingTally& tally,
                        util::Clock::duration elapsed, const RttStats& rtt) {
  std::string text = "\n--- " + destination + " ping statistics ---\n";
  text +=
      util::Sprintf("%lld packets transmitted, %lld received", tally.Transmitted, tally.Received);
  if (tally.Duplicates != 0) text += util::Sprintf(", +%lld duplicates", tally.Duplicates);
  if (tally.Errors != 0) text += util::Sprintf(", +%lld errors", tally.Errors);
  if (tally.Transmitted != 0) {
    const double loss = static_cast<double>(tally.Transmitted - tally.Received) * 100.0 /
                        static_cast<double>(tally.Transmitted);
    text += util::Sprintf(", %g%% packet loss", loss);
  }
  text +=
      util::Sprintf(", time %lldms\n",
                    static_cast<long long>(
                        std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
  if (rtt.Count() != 0) {
    text += util::Sprintf("rtt min/avg/max/mdev = %.3f/%.3f/%.3f/%.3f ms\n", rtt.MinMs(),
                          rtt.AvgMs(), rtt.MaxMs(), rtt.MdevMs());
  }
  return text;
}

}  // namespace shell
