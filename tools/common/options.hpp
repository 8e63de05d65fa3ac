#pragma once
// Command-line options of the companion tools: long options with values, "-h"/"--help", and
// one style of message for every bad option ("TOOL: MESSAGE" and the usage on standard error,
// exit status 2).

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "util/netaddr.hpp"

namespace linktools {

class Options {
 public:
  // `usage` is the whole help text, printed for --help and after a bad option.
  Options(std::string tool, std::string usage) : tool_(std::move(tool)), usage_(std::move(usage)) {}

  // Declares "--NAME VALUE"; `apply` gets each value given, in order. A required option that
  // is missing fails with "--NAME is required".
  void Add(const char* name, std::function<void(const char*)> apply, bool required = false);

  // Parses argv, applying values as they come. Exits 0 after --help, 2 on a bad option or a
  // stray argument.
  void Parse(int argc, char** argv);

  [[noreturn]] void Fail(const std::string& message) const;

  // Value parsers for Add callbacks: each fails with "--NAME wants ..., not 'TEXT'".
  util::AddrPort Endpoint(const char* name, const char* text) const;
  // `network`: the host bits must be zero.
  util::Prefix Prefix(const char* name, const char* text, bool network) const;
  double Probability(const char* name, const char* text) const;
  int Count(const char* name, const char* text, int max) const;
  std::uint64_t Unsigned(const char* name, const char* text) const;
  double Seconds(const char* name, const char* text) const;

 private:
  struct Declared {
    std::string name;
    std::function<void(const char*)> apply;
    bool required;
  };
  std::string tool_;
  std::string usage_;
  std::vector<Declared> declared_;
};

}  // namespace linktools
