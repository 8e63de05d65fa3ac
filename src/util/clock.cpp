#include "util/clock.hpp"

namespace util {

namespace {

class SteadyTime final : public TimeSource {
 public:
  Clock::time_point Now() const override { return Clock::now(); }
};

}  // namespace

const TimeSource& SystemTime() {
  static const SteadyTime time;
  return time;
}

}  // namespace util
