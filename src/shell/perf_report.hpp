#pragma once
// The texts of the throughput test, in the style of iperf: a line per stream and interval, and
// the summary.

#include <cstdint>
#include <string>

#include "util/clock.hpp"

namespace shell {

// "1.25 MBytes": binary units, three figures.
std::string TransferText(double bytes);
// "10.5 Mbits/sec": decimal units, three figures.
std::string BitrateText(double bytes, double seconds);
// Megabits per second (10^6 bits), 0 for no time.
double Mbps(double bytes, double seconds);
double Seconds(util::Clock::duration d);

// "[  5]   0.00-1.00   sec  1.25 MBytes  10.5 Mbits/sec": `who` is the stream's socket ID, or -1
// for the sum of all streams ("[SUM]").
std::string IntervalLine(int who, double from, double to, double bytes);

// The stream that carries a test: it starts with this header, then the data; the server answers
// the sender's close with the data byte count it received, then closes too.
inline constexpr std::size_t kPerfHeaderLen = 12;
inline constexpr std::size_t kPerfCountLen = 8;
struct PerfHeader {
  std::uint32_t Test = 0;     // the client's test: its streams carry the same number
  std::uint16_t Streams = 1;  // how many streams the test has
  std::uint16_t Index = 0;
};
void EncodePerfHeader(const PerfHeader& h, std::uint8_t* out);
// False when the bytes are no test's header (a stream from some other sender).
bool DecodePerfHeader(const std::uint8_t* in, PerfHeader& h);

}  // namespace shell
