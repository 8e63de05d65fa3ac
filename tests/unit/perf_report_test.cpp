// The throughput test's units and its stream header.
#include "shell/perf_report.hpp"

#include <gtest/gtest.h>

#include <array>

namespace {

TEST(PerfReport, UnitsKeepThreeFigures) {
  struct Case {
    double Bytes;
    double Seconds;
    const char* Transfer;
    const char* Bitrate;
  } cases[] = {
      {1000, 1, "0.98 KBytes", "8.00 Kbits/sec"},
      {1.25 * 1024 * 1024, 1, "1.25 MBytes", "10.5 Mbits/sec"},
      {300.0 * 1024 * 1024, 2, "300 MBytes", "1.26 Gbits/sec"},
      {3.0 * 1024 * 1024 * 1024, 10, "3.00 GBytes", "2.58 Gbits/sec"},
      {0, 0, "0.00 KBytes", "0.00 Kbits/sec"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shell::TransferText(c.Bytes), c.Transfer) << c.Bytes;
    EXPECT_EQ(shell::BitrateText(c.Bytes, c.Seconds), c.Bitrate) << c.Bytes;
  }
  EXPECT_DOUBLE_EQ(shell::Mbps(1.25e6, 1), 10.0);
  EXPECT_EQ(shell::IntervalLine(5, 0, 1, 1.25 * 1024 * 1024),
            "[  5]   0.00-1.00   sec  1.25 MBytes  10.5 Mbits/sec");
  EXPECT_EQ(shell::IntervalLine(-1, 1, 2, 2048),
            "[SUM]   1.00-2.00   sec  2.00 KBytes  16.4 Kbits/sec");
}

TEST(PerfReport, HeaderNamesTheTestAndTheStream) {
  std::array<std::uint8_t, shell::kPerfHeaderLen> bytes{};
  shell::EncodePerfHeader({0xdeadbeef, 3, 2}, bytes.data());
  shell::PerfHeader h;
  ASSERT_TRUE(shell::DecodePerfHeader(bytes.data(), h));
  EXPECT_EQ(h.Test, 0xdeadbeefu);
  EXPECT_EQ(h.Streams, 3);
  EXPECT_EQ(h.Index, 2);
  // A stream from some other sender, or a header that contradicts itself, is no test's.
  std::array<std::uint8_t, shell::kPerfHeaderLen> other{'h', 'e', 'l', 'l', 'o'};
  EXPECT_FALSE(shell::DecodePerfHeader(other.data(), h));
  shell::EncodePerfHeader({1, 2, 2}, bytes.data());
  EXPECT_FALSE(shell::DecodePerfHeader(bytes.data(), h));
}

}  // namespace
