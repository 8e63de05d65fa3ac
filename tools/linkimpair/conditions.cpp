/*
 * Turns condition words such as "loss=0.5%" into fields of ImpairRates and writes such fields back
 * as words. ApplyCondition splits a word at its equals sign, and the branch for that key checks
 * the value before it stores it, so a refused word leaves the rates as they were. ParseRate stands
 * apart because the --rate option calls it too.
 */
#include "linkimpair/conditions.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <utility>

namespace linkimpair {
namespace {

constexpr double kMaxMillis = 60000;
constexpr std::uint64_t kMaxRate = 100'000'000'000ull;  // 100 gbit
constexpr std::size_t kMaxQueue = 1'000'000;

// A plain non-negative decimal number followed by exactly `unit`.
std::optional<double> Number(std::string_view text, std::string_view unit) {
  // At least one character must stand before the unit, so "ms" alone is refused; the test also
  // keeps the subtraction from wrapping below zero.
  if (text.size() <= unit.size() || text.substr(text.size() - unit.size()) != unit) {
    return std::nullopt;
  }
  text.remove_suffix(unit.size());
  double value = 0;
  // The fixed format stops at an exponent, so "1e3" leaves "e3" unread and fails the end test
  // below, as "10 ms" does with its space.
  const auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  // from_chars also reads "inf", "nan" and a minus sign, hence the last two tests.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value) || value < 0) {
    return std::nullopt;
  }
  return value;
}

// Ten significant digits hide binary rounding: a loss of 0.07 times 100 is 7.000000000000001 and
// prints as "7".
std::string Decimal(double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.10g", value);
  return buf;
}

}  // namespace

std::optional<std::uint64_t> ParseRate(std::string_view text) {
  // The one way to ask for no limit: a zero with a unit fails the range test below.
  if (text == "0") return 0;
  for (const auto& [unit, scale] :
       {std::pair<std::string_view, double>{"kbit", 1e3}, {"mbit", 1e6}, {"gbit", 1e9}}) {
    if (const std::optional<double> v = Number(text, unit)) {
      // 1.5mbit becomes 1500000, while 0.0004kbit rounds to 0 and is refused rather than taken as
      // unlimited.
      const double bps = std::round(*v * scale);
      if (bps < 1 || bps > static_cast<double>(kMaxRate)) return std::nullopt;
      return static_cast<std::uint64_t>(bps);
    }
  }
  return std::nullopt;
}

std::optional<std::string> ApplyCondition(std::string_view word, ImpairRates& rates) {
  // Without an equals sign the key stays empty, matches no branch and ends in the last message.
  const std::size_t eq = word.find('=');
  const std::string_view key = word.substr(0, eq == std::string_view::npos ? 0 : eq);
  const std::string_view value = eq == std::string_view::npos ? "" : word.substr(eq + 1);
  const std::string quoted = "'" + std::string(word) + "'";
  if (key == "rate") {
    const std::optional<std::uint64_t> bps = ParseRate(value);
    if (!bps) return quoted + ": rate wants a number with kbit, mbit or gbit (up to 100gbit), or 0";
    rates.rate_bps = *bps;
    return std::nullopt;
  }
  if (key == "delay" || key == "jitter") {
    const std::optional<double> ms = Number(value, "ms");
    // The range is tested before the cast to int below. "20.0ms" passes, "20.5ms" does not.
    if (!ms || *ms > kMaxMillis || *ms != std::floor(*ms)) {
      return quoted + ": " + std::string(key) +
             " wants whole milliseconds up to 60000, such as 20ms";
    }
    (key == "delay" ? rates.delay_ms : rates.jitter_ms) = static_cast<int>(*ms);
    return std::nullopt;
  }
  if (key == "loss" || key == "dup" || key == "reorder") {
    const std::optional<double> pct = Number(value, "%");
    if (!pct || *pct > 100)
      return quoted + ": " + std::string(key) + " wants a percentage from 0% to 100%";
    (key == "loss" ? rates.loss : key == "dup" ? rates.dup : rates.reorder) = *pct / 100;
    return std::nullopt;
  }
  if (key == "queue") {
    std::size_t n = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (value.empty() || ec != std::errc() || end != value.data() + value.size() || n < 1 ||
        n > kMaxQueue) {
      return quoted + ": queue wants a whole number of packets from 1 to 1000000";
    }
    rates.queue_packets = n;
    return std::nullopt;
  }
  return quoted + ": not a condition (rate=, delay=, jitter=, loss=, dup=, reorder=, queue=)";
}

std::string ConditionWords(const ImpairRates& r) {
  std::string out;
  const auto add = [&out](const std::string& word) {
    if (!out.empty()) out += ' ';
    out += word;
  };
  if (r.rate_bps != 0) {
    // 2000000000 gives "2gbit", 1500000000 gives "1500mbit" and 1500 gives "1.5kbit".
    if (r.rate_bps % 1'000'000'000 == 0) {
      add("rate=" + std::to_string(r.rate_bps / 1'000'000'000) + "gbit");
    } else if (r.rate_bps % 1'000'000 == 0) {
      add("rate=" + std::to_string(r.rate_bps / 1'000'000) + "mbit");
    } else {
      add("rate=" + Decimal(static_cast<double>(r.rate_bps) / 1000) + "kbit");
    }
  }
  if (r.delay_ms != 0) add("delay=" + std::to_string(r.delay_ms) + "ms");
  if (r.jitter_ms != 0) add("jitter=" + std::to_string(r.jitter_ms) + "ms");
  if (r.loss != 0) add("loss=" + Decimal(r.loss * 100) + "%");
  if (r.dup != 0) add("dup=" + Decimal(r.dup * 100) + "%");
  if (r.reorder != 0) add("reorder=" + Decimal(r.reorder * 100) + "%");
  // The queue has no effect without a rate, so it is named only with one.
  if (r.rate_bps != 0) add("queue=" + std::to_string(r.queue_packets));
  return out;
}

}  // namespace linkimpair
