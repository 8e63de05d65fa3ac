/*
 * Turns a tool's command line into typed values, built on getopt_long. A tool declares its options
 * with Add, and Parse matches each one to its declaration by position and hands the text to the
 * callback, which usually calls one of the value parsers here. Whatever ends the scan early, a
 * request for help as much as a bad value, travels back as an error holding the finished text, and
 * Report turns that into an output stream and an exit status. Values are applied while scanning,
 * so those given before a stop have already been stored.
 */
#include "common/options.hpp"

#include <getopt.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace linktools {

int Report(const util::Error& stop) {
  // Compares with an error of empty text, so this relies on equality going by the code and not by
  // the message.
  if (stop == util::Error(OptionsStop::Help, "")) {
    std::fputs(stop.Text().c_str(), stdout);
    return 0;
  }
  std::fputs(stop.Text().c_str(), stderr);
  return 2;
}

void Options::Add(const char* name, std::function<util::Result<void>(const char*)> apply,
                  bool required) {
  declared_.push_back(Declared{name, std::move(apply), required});
}

util::Unexpected Options::Bad(const std::string& message) const {
  return util::Unexpected(util::Error(OptionsStop::Bad, tool_ + ": " + message + "\nTry '" + tool_ +
                                                            " --help' for more information.\n"));
}

util::Result<void> Options::Parse(int argc, char** argv) {
  // Entries stand in the order of declared_, so the index getopt reports is also the index there.
  // They point into the strings of declared_, which must therefore not grow during the scan.
  std::vector<option> longs;
  for (const Declared& d : declared_)
    longs.push_back({d.name.c_str(), required_argument, nullptr, 0});
  longs.push_back({"help", no_argument, nullptr, 'h'});
  longs.push_back({"version", no_argument, nullptr, 'V'});
  longs.push_back({nullptr, 0, nullptr, 0});

  std::vector<bool> given(declared_.size(), false);
  int c, index = 0;
  opterr = 0;  // the problem is named below, in the tool's own words
  // glibc takes 0, unlike 1, as the order to reset its hidden scan state as well.
  optind = 0;  // a fresh scan, also when a test parses again
  // The leading colon makes a missing argument come back as ':' instead of '?', so the two get
  // different messages.
  while ((c = getopt_long(argc, argv, ":h", longs.data(), &index)) != -1) {
    // Returns before the check for required options, so --help works on its own.
    if (c == 'h') return util::Unexpected(util::Error(OptionsStop::Help, usage_));
    if (c == 'V') {
      return util::Unexpected(
          util::Error(OptionsStop::Help, tool_ + " (ipnode) " + IPNODE_VERSION + "\n"));
    }
    // optind has already moved past the word just read, so the one before it is the word to name.
    const std::string arg = optind > 0 && optind <= argc ? argv[optind - 1] : "";
    if (c == ':') return Bad("option '" + arg + "' requires an argument");
    if (c == '?') {
      if (arg.rfind("--", 0) == 0) return Bad("unrecognized option '" + arg + "'");
      return Bad(std::string("invalid option -- '") + static_cast<char>(optopt) + "'");
    }
    // Only declared options get this far: they return 0, and the other results have returned
    // above.
    given[static_cast<std::size_t>(index)] = true;
    if (util::Result<void> applied = declared_[static_cast<std::size_t>(index)].apply(optarg);
        !applied) {
      return applied;
    }
  }
  // GNU getopt moves stray words behind the options, so what remains from optind on was not an
  // option or its value.
  if (optind < argc) return Bad(std::string("unexpected argument '") + argv[optind] + "'");
  for (std::size_t i = 0; i < declared_.size(); ++i) {
    if (declared_[i].required && !given[i]) return Bad("--" + declared_[i].name + " is required");
  }
  return {};
}

util::Result<util::AddrPort> Options::Endpoint(const char* name, const char* text) const {
  auto ep = util::AddrPort::Parse(text);
  if (!ep || !ep->Address().Is4()) {
    return Bad(std::string("--") + name + " wants an IPv4 endpoint a.b.c.d:port, not '" + text +
               "'");
  }
  return *ep;
}

util::Result<util::Prefix> Options::Prefix(const char* name, const char* text, bool network) const {
  auto p = util::Prefix::Parse(text);
  if (!p || !p->Address().Is4()) {
    return Bad(std::string("--") + name + " wants an IPv4 prefix a.b.c.d/n, not '" + text + "'");
  }
  if (network && !(p->Masked() == *p)) {
    return Bad(std::string("--") + name + " wants a network prefix (host bits zero), not '" + text +
               "'");
  }
  return *p;
}

util::Result<double> Options::Probability(const char* name, const char* text) const {
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text, &end);
  // A percentage as a topology writes it, or the fraction.
  const bool percent = end != text && std::strcmp(end, "%") == 0;
  // "2%" gives 0.02 and "100%" gives 1, while a bare "2" stays 2 and fails the range check below.
  const double p = percent ? v / 100 : v;
  // The range is written as a negation so that NaN, which strtod accepts and which fails every
  // comparison, is refused too. The test for white space is needed because strtod skips it.
  if (errno != 0 || end == text || (*end != '\0' && !percent) || !(p >= 0 && p <= 1) ||
      std::isspace(static_cast<unsigned char>(*text))) {
    return Bad(std::string("--") + name +
               " wants a probability from 0 to 1 or a percentage such as 2%, not '" + text + "'");
  }
  return p;
}

util::Result<int> Options::Milliseconds(const char* name, const char* text, int max) const {
  std::string number(text);
  // "20ms" becomes "20". A bare "ms" is left whole and then fails for want of a digit.
  if (number.size() > 2 && number.ends_with("ms")) number.resize(number.size() - 2);
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(number.c_str(), &end, 10);
  // The first character must be a digit because strtol would also take a leading blank or plus
  // sign.
  if (errno != 0 || number.empty() || *end != '\0' || v < 0 || v > max ||
      !std::isdigit(static_cast<unsigned char>(number[0]))) {
    return Bad(std::string("--") + name + " wants whole milliseconds from 0 to " +
               std::to_string(max) + " (such as 20 or 20ms), not '" + text + "'");
  }
  return static_cast<int>(v);
}

util::Result<int> Options::Count(const char* name, const char* text, int max) const {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  // The limits are checked while v is still a long, so the cast to int below cannot cut off a
  // larger number.
  if (errno != 0 || end == text || *end != '\0' || v < 0 || v > max) {
    return Bad(std::string("--") + name + " wants a whole number from 0 to " + std::to_string(max) +
               ", not '" + text + "'");
  }
  return static_cast<int>(v);
}

util::Result<std::uint64_t> Options::Unsigned(const char* name, const char* text) const {
  char* end = nullptr;
  errno = 0;
  const std::uint64_t v = std::strtoull(text, &end, 10);
  // strtoull takes "-1" without an error and wraps it to 18446744073709551615, hence the look at
  // the first character.
  if (errno != 0 || end == text || *end != '\0' || *text == '-') {
    return Bad(std::string("--") + name + " wants an unsigned whole number, not '" + text + "'");
  }
  return v;
}

util::Result<double> Options::Seconds(const char* name, const char* text) const {
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  // Refuses zero, NaN and infinity as well. An overflowing number comes back as infinity, so errno
  // need not be consulted.
  if (end == text || *end != '\0' || !(v > 0 && v < 1e6)) {
    return Bad(std::string("--") + name + " wants a number of seconds above 0, not '" + text + "'");
  }
  return v;
}

}  // namespace linktools
