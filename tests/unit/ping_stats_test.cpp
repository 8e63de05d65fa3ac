// The arithmetic of ping's summary, with round trips from a fake clock.
#include "shell/ping_stats.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace std::chrono_literals;

// A fake clock: each round trip is the distance between two of its readings.
struct FakeClock {
  util::Clock::time_point now{};
  util::Clock::duration Trip(util::Clock::duration rtt) {
    const util::Clock::time_point sent = now;
    now += rtt;
    return now - sent;
  }
};

TEST(PingStats, MinAvgMaxAndMeanDeviation) {
  FakeClock clock;
  shell::RttStats rtt;
  for (auto d : {1000us, 2000us, 3000us, 6000us}) rtt.Add(clock.Trip(d));
  EXPECT_DOUBLE_EQ(rtt.MinMs(), 1.0);
  EXPECT_DOUBLE_EQ(rtt.MaxMs(), 6.0);
  EXPECT_DOUBLE_EQ(rtt.AvgMs(), 3.0);
  // sqrt(mean of squares 12.5 - 9) ms
  EXPECT_NEAR(rtt.MdevMs(), 1.870829, 1e-6);

  shell::PingTally tally{5, 4, 0, 0};
  EXPECT_EQ(shell::PingSummary("10.0.0.2", tally, 4004ms, rtt),
            "\n--- 10.0.0.2 ping statistics ---\n"
            "5 packets transmitted, 4 received, 20% packet loss, time 4004ms\n"
            "rtt min/avg/max/mdev = 1.000/3.000/6.000/1.871 ms\n");
}

TEST(PingStats, EqualTripsHaveNoDeviation) {
  shell::RttStats rtt;
  for (int i = 0; i < 3; ++i) rtt.Add(250us);
  EXPECT_DOUBLE_EQ(rtt.MdevMs(), 0.0);
  EXPECT_DOUBLE_EQ(rtt.AvgMs(), 0.25);
}

TEST(PingStats, SummaryWithoutRepliesCountsErrorsAndDuplicates) {
  const shell::RttStats none;
  struct Case {
    shell::PingTally Tally;
    const char* Line;
  } cases[] = {
      {{3, 0, 0, 3},
       "3 packets transmitted, 0 received, +3 errors, 100% packet loss, time 2000ms\n"},
      {{3, 1, 0, 0}, "3 packets transmitted, 1 received, 66.6667% packet loss, time 2000ms\n"},
      {{0, 0, 0, 0}, "0 packets transmitted, 0 received, time 2000ms\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shell::PingSummary("h", c.Tally, 2000ms, none),
              std::string("\n--- h ping statistics ---\n") + c.Line);
  }
  shell::RttStats one;
  one.Add(1ms);
  EXPECT_EQ(shell::PingSummary("h", {2, 2, 1, 0}, 1000ms, one),
            "\n--- h ping statistics ---\n"
            "2 packets transmitted, 2 received, +1 duplicates, 0% packet loss, time 1000ms\n"
            "rtt min/avg/max/mdev = 1.000/1.000/1.000/0.000 ms\n");
}

TEST(PingStats, ReplyTimeKeepsThreeFiguresAsIputils) {
  EXPECT_EQ(shell::RttText(512us), "time=0.512 ms");
  EXPECT_EQ(shell::RttText(std::chrono::microseconds(1234)), "time=1.23 ms");
  EXPECT_EQ(shell::RttText(std::chrono::microseconds(12345)), "time=12.3 ms");
  EXPECT_EQ(shell::RttText(std::chrono::microseconds(123456)), "time=123 ms");
}

}  // namespace
