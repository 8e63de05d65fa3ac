#pragma once
// Command-line options of the companion tools: long options with values, "-h"/"--help",
// "--version", and one style of message for every bad option ("TOOL: MESSAGE" and a hint to
// --help on standard error, exit status 2). Parsing returns why it stopped; the tool's main
// reports it and exits.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "util/netaddr.hpp"
#include "util/result.hpp"

namespace linktools {

// Why parsing stopped: --help or --version (its text goes to standard output, status 0) or a
// bad option (the message and the hint go to standard error, status 2). The error's text is
// what is printed.
enum class OptionsStop { Help, Bad };

// Prints what a stopped Parse says where it belongs and returns the tool's exit status.
int Report(const util::Error& stop);

// Stores a parsed value: Add callbacks end in `return Store(o.field, parser.Endpoint(...))`.
template <typename T, typename U>
util::Result<void> Store(T& out, util::Result<U> parsed) {
  if (!parsed) return util::Unexpected(std::move(parsed).error());
  out = std::move(*parsed);
  return {};
}

class Options {
 public:
  // `usage` is the whole help text, printed for --help.
  Options(std::string tool, std::string usage) : tool_(std::move(tool)), usage_(std::move(usage)) {}

  // Declares "--NAME VALUE"; `apply` gets each value given, in order, and may refuse it with
  // Bad. A required option that is missing fails with "--NAME is required".
  void Add(const char* name, std::function<util::Result<void>(const char*)> apply,
           bool required = false);

  // Parses argv, applying values as they come. Stops (OptionsStop) at --help, a bad option or
  // a stray argument, for the tool's main to Report.
  util::Result<void> Parse(int argc, char** argv);

  // The stop for a bad option: "TOOL: MESSAGE" and "Try 'TOOL --help' for more information.".
  util::Unexpected Bad(const std::string& message) const;

  // Value parsers for Add callbacks: each fails with "--NAME wants ..., not 'TEXT'".
  util::Result<util::AddrPort> Endpoint(const char* name, const char* text) const;
  // `network`: the host bits must be zero.
  util::Result<util::Prefix> Prefix(const char* name, const char* text, bool network) const;
  // 0.02 or 2%, as a topology writes it.
  util::Result<double> Probability(const char* name, const char* text) const;
  // 20 or 20ms.
  util::Result<int> Milliseconds(const char* name, const char* text, int max) const;
  util::Result<int> Count(const char* name, const char* text, int max) const;
  util::Result<std::uint64_t> Unsigned(const char* name, const char* text) const;
  util::Result<double> Seconds(const char* name, const char* text) const;

 private:
  struct Declared {
    std::string name;
    std::function<util::Result<void>(const char*)> apply;
    bool required;
  };
  std::string tool_;
  std::string usage_;
  std::vector<Declared> declared_;
};

}  // namespace linktools
