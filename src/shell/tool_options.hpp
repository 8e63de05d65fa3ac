#pragma once
// Options of the operator's tools (ping, traceroute, perf) in the style of their standard
// namesakes: "-c 3" anywhere among the words, plain words in order, errors as
// "TOOL: invalid argument: '3x'".

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/clock.hpp"

namespace shell {

class ToolOptions {
 public:
  // `valued`: the option letters that take the next word; `flags`: those that take none.
  // Empty words (from runs of blanks) are skipped.
  ToolOptions(std::string tool, const std::vector<std::string>& words, std::string_view valued,
              std::string_view flags = "");

  // The first complaint, empty when every word was understood so far.
  const std::string& Error() const { return error_; }
  const std::vector<std::string>& Plain() const { return plain_; }
  bool Has(char option) const { return values_.count(option) != 0; }
  // The option's word as typed; empty when it was not given.
  std::string Text(char option) const {
    const auto it = values_.find(option);
    return it == values_.end() ? std::string() : it->second;
  }

  // The option's value as an integer in [lo, hi], `fallback` when it was not given; records
  // the complaint and returns nothing when it is no such integer.
  std::optional<long long> Integer(char option, long long fallback, long long lo, long long hi);
  // Seconds, a decimal number of at least `lo`.
  std::optional<util::Clock::duration> Seconds(char option, double fallback, double lo, double hi);
  // Parses a plain word the same way.
  std::optional<long long> IntegerWord(const std::string& word, long long lo, long long hi);

 private:
  std::string tool_;
  std::string error_;
  std::vector<std::string> plain_;
  std::map<char, std::string> values_;
};

}  // namespace shell
