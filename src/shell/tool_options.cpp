/*
 * Sorts a tool's words into option values and plain words once, in the constructor, and converts
 * them to numbers only when asked. Parsing and conversion share one error text, which keeps the
 * first complaint and lets later ones pass. A caller therefore checks Error() after its last
 * conversion, not just after construction.
 */
#include "shell/tool_options.hpp"

#include <chrono>
#include <cmath>
#include <cstdlib>

#include "shell/args.hpp"
#include "util/text.hpp"

namespace shell {

ToolOptions::ToolOptions(std::string tool, const std::vector<std::string>& words,
                         std::string_view valued, std::string_view flags)
    : tool_(std::move(tool)) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w.empty()) continue;
    // A lone "-" and a dash before a digit count as plain, so "-5" stays a negative number instead
    // of becoming option '5'.
    if (w.size() < 2 || w[0] != '-' || (w[1] >= '0' && w[1] <= '9')) {
      plain_.push_back(w);
      continue;
    }
    const char option = w[1];
    if (valued.find(option) != std::string_view::npos) {
      if (w.size() > 2) {  // "-c3"
        values_[option] = w.substr(2);
        continue;
      }
      // The next non-empty word is the value even if it starts with a dash: "-c -3" stores "-3"
      // under 'c'.
      std::size_t next = i + 1;
      while (next < words.size() && words[next].empty()) ++next;
      if (next == words.size()) {
        if (error_.empty()) error_ = tool_ + ": option requires an argument -- '" + option + "'";
        continue;
      }
      values_[option] = words[next];
      // Moves past the value so that the loop does not read it again as a plain word or an option.
      i = next;
    } else if (w.size() == 2 && flags.find(option) != std::string_view::npos) {
      // The empty entry is what makes Has() true for a flag. Flags cannot be joined: "-vn" fails
      // the size test above and is reported as invalid option 'vn'.
      values_[option] = "";
    } else if (error_.empty()) {
      error_ = tool_ + ": invalid option -- '" + w.substr(1) + "'";
    }
  }
}

std::optional<long long> ToolOptions::IntegerWord(const std::string& word, long long lo,
                                                  long long hi) {
  const util::Result<std::int64_t> value = ParseInt(word);
  if (!value) {
    if (error_.empty()) error_ = tool_ + ": invalid argument: '" + word + "'";
    return std::nullopt;
  }
  if (*value < lo || *value > hi) {
    if (error_.empty()) {
      error_ = util::Sprintf("%s: invalid argument: '%s': out of range: %lld <= value <= %lld",
                             tool_.c_str(), word.c_str(), lo, hi);
    }
    return std::nullopt;
  }
  return *value;
}

std::optional<long long> ToolOptions::Integer(char option, long long fallback, long long lo,
                                              long long hi) {
  const auto it = values_.find(option);
  // The fallback is returned without a range check, so it may lie outside [lo, hi].
  if (it == values_.end()) return fallback;
  return IntegerWord(it->second, lo, hi);
}

std::optional<util::Clock::duration> ToolOptions::Seconds(char option, double fallback, double lo,
                                                          double hi) {
  double seconds = fallback;
  if (const auto it = values_.find(option); it != values_.end()) {
    const std::string& word = it->second;
    char* end = nullptr;
    seconds = std::strtod(word.c_str(), &end);
    // strtod stops at the first character it cannot use, so "3x" leaves `end` short of the word's
    // end. It also accepts "inf" and "nan"; a NaN would pass both range comparisons below.
    if (word.empty() || end != word.c_str() + word.size() || !std::isfinite(seconds)) {
      if (error_.empty()) error_ = tool_ + ": invalid argument: '" + word + "'";
      return std::nullopt;
    }
    if (seconds < lo || seconds > hi) {
      if (error_.empty()) {
        error_ = util::Sprintf("%s: invalid argument: '%s': out of range: %g <= value <= %g",
                               tool_.c_str(), word.c_str(), lo, hi);
      }
      return std::nullopt;
    }
  }
  // The cast truncates toward zero to whole clock ticks.
  return std::chrono::duration_cast<util::Clock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace shell
