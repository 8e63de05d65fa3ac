/*
 * Turns byte counts and durations into the text of the throughput test, and packs and unpacks the
 * header that opens a test's stream. IntervalLine joins a transfer in units of 1024 with a bitrate
 * in units of 1000, both rounded by Figures. Nothing here keeps state between calls.
 */
#include "shell/perf_report.hpp"

#include <chrono>

#include "util/byteorder.hpp"
#include "util/text.hpp"

namespace shell {

namespace {

constexpr std::uint8_t kMagic[4] = {'p', 'e', 'r', 'f'};

std::string Figures(double value, const char* unit) {
  // The limits sit where rounding would add a digit: 9.994 prints as 9.99, while 9.996 moves on to
  // one decimal and prints as 10.0 instead of 10.00.
  if (value < 9.995) return util::Sprintf("%.2f %s", value, unit);
  if (value < 99.95) return util::Sprintf("%.1f %s", value, unit);
  return util::Sprintf("%.0f %s", value, unit);
}

}  // namespace

double Seconds(util::Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

std::string TransferText(double bytes) {
  if (bytes < 1024.0 * 1024) return Figures(bytes / 1024, "KBytes");
  if (bytes < 1024.0 * 1024 * 1024) return Figures(bytes / (1024.0 * 1024), "MBytes");
  return Figures(bytes / (1024.0 * 1024 * 1024), "GBytes");
}

double Mbps(double bytes, double seconds) {
  return seconds <= 0 ? 0 : bytes * 8 / seconds / 1e6;
}

std::string BitrateText(double bytes, double seconds) {
  const double bits = seconds <= 0 ? 0 : bytes * 8 / seconds;
  if (bits < 1e6) return Figures(bits / 1e3, "Kbits/sec");
  if (bits < 1e9) return Figures(bits / 1e6, "Mbits/sec");
  return Figures(bits / 1e9, "Gbits/sec");
}

std::string IntervalLine(int who, double from, double to, double bytes) {
  const std::string id = who < 0 ? "[SUM]" : util::Sprintf("[%3d]", who);
  return util::Sprintf("%s %6.2f-%-6.2f sec  %s  %s", id.c_str(), from, to,
                       TransferText(bytes).c_str(), BitrateText(bytes, to - from).c_str());
}

void EncodePerfHeader(const PerfHeader& h, std::uint8_t* out) {
  std::copy(std::begin(kMagic), std::end(kMagic), out);
  util::StoreBE32(out + 4, h.Test);
  util::StoreBE16(out + 8, h.Streams);
  util::StoreBE16(out + 10, h.Index);
}

bool DecodePerfHeader(const std::uint8_t* in, PerfHeader& h) {
  if (!std::equal(std::begin(kMagic), std::end(kMagic), in)) return false;
  h.Test = util::LoadBE32(in + 4);
  h.Streams = util::LoadBE16(in + 8);
  h.Index = util::LoadBE16(in + 10);
  // With 4 streams the indexes 0 to 3 pass. On a false result here h has already been overwritten.
  return h.Streams != 0 && h.Index < h.Streams;
}

}  // namespace shell
