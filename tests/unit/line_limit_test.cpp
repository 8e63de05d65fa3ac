#include "util/line_limit.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// Three lines per second: the rest are held back, and their count comes with the next line
// written, in a later interval.
TEST(LineLimit, WritesAFewPerIntervalAndTellsHowManyWereHeldBack) {
  util::LineLimit limit(3, 1s);
  const util::Clock::time_point t0 = util::Clock::now();
  struct Step {
    std::chrono::milliseconds at;
    bool write;
    std::uint64_t suppressed;
  };
  const Step steps[] = {
      {0ms, true, 0},     {1ms, true, 0},    {2ms, true, 0},    {3ms, false, 0},
      {999ms, false, 0},  {1000ms, true, 2}, {1001ms, true, 0}, {1002ms, true, 0},
      {1003ms, false, 0}, {5000ms, true, 1},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::to_string(s.at.count()) + " ms");
    const util::LineLimit::Verdict v = limit.Take(t0 + s.at);
    EXPECT_EQ(v.Write, s.write);
    EXPECT_EQ(v.Suppressed, s.suppressed);
  }
}

}  // namespace
