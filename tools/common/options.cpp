#include "common/options.hpp"

#include <getopt.h>

#include <cerrno>
#include <cstdlib>

namespace linktools {

void Options::Add(const char* name, std::function<void(const char*)> apply, bool required) {
  declared_.push_back(Declared{name, std::move(apply), required});
}

void Options::Fail(const std::string& message) const {
  std::fprintf(stderr, "%s: %s\n", tool_.c_str(), message.c_str());
  std::fputs(usage_.c_str(), stderr);
  std::exit(2);
}

void Options::Parse(int argc, char** argv) {
  std::vector<option> longs;
  for (const Declared& d : declared_)
    longs.push_back({d.name.c_str(), required_argument, nullptr, 0});
  longs.push_back({"help", no_argument, nullptr, 'h'});
  longs.push_back({nullptr, 0, nullptr, 0});

  std::vector<bool> given(declared_.size(), false);
  int c, index = 0;
  while ((c = getopt_long(argc, argv, "h", longs.data(), &index)) != -1) {
    if (c == 'h') {
      std::fputs(usage_.c_str(), stdout);
      std::exit(0);
    }
    if (c != 0) {  // getopt has already named the problem
      std::fputs(usage_.c_str(), stderr);
      std::exit(2);
    }
    given[static_cast<std::size_t>(index)] = true;
    declared_[static_cast<std::size_t>(index)].apply(optarg);
  }
  if (optind < argc) Fail(std::string("unexpected argument '") + argv[optind] + "'");
  for (std::size_t i = 0; i < declared_.size(); ++i) {
    if (declared_[i].required && !given[i]) Fail("--" + declared_[i].name + " is required");
  }
}

util::AddrPort Options::Endpoint(const char* name, const char* text) const {
  auto ep = util::AddrPort::Parse(text);
  if (!ep || !ep->addr().Is4()) {
    Fail(std::string("--") + name + " wants an IPv4 endpoint a.b.c.d:port, not '" + text + "'");
  }
  return *ep;
}

util::Prefix Options::Prefix(const char* name, const char* text, bool network) const {
  auto p = util::Prefix::Parse(text);
  if (!p || !p->addr().Is4()) {
    Fail(std::string("--") + name + " wants an IPv4 prefix a.b.c.d/n, not '" + text + "'");
  }
  if (network && !(p->Masked() == *p)) {
    Fail(std::string("--") + name + " wants a network prefix (host bits zero), not '" + text + "'");
  }
  return *p;
}

double Options::Probability(const char* name, const char* text) const {
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text, &end);
  if (errno != 0 || end == text || *end != '\0' || !(v >= 0 && v <= 1)) {
    Fail(std::string("--") + name + " wants a probability from 0 to 1, not '" + text + "'");
  }
  return v;
}

int Options::Count(const char* name, const char* text, int max) const {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < 0 || v > max) {
    Fail(std::string("--") + name + " wants a whole number from 0 to " + std::to_string(max) +
         ", not '" + text + "'");
  }
  return static_cast<int>(v);
}

std::uint64_t Options::Unsigned(const char* name, const char* text) const {
  char* end = nullptr;
  errno = 0;
  const std::uint64_t v = std::strtoull(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || *text == '-') {
    Fail(std::string("--") + name + " wants an unsigned whole number, not '" + text + "'");
  }
  return v;
}

double Options::Seconds(const char* name, const char* text) const {
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  if (end == text || *end != '\0' || !(v > 0 && v < 1e6)) {
    Fail(std::string("--") + name + " wants a number of seconds above 0, not '" + text + "'");
  }
  return v;
}

}  // namespace linktools
