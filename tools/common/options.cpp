#include "common/options.hpp"

#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace linktools {

int Report(const util::Error& stop) {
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
  return util::Unexpected(util::Error(OptionsStop::Bad, tool_ + ": " + message + "\n" + usage_));
}

util::Result<void> Options::Parse(int argc, char** argv) {
  std::vector<option> longs;
  for (const Declared& d : declared_)
    longs.push_back({d.name.c_str(), required_argument, nullptr, 0});
  longs.push_back({"help", no_argument, nullptr, 'h'});
  longs.push_back({"version", no_argument, nullptr, 'V'});
  longs.push_back({nullptr, 0, nullptr, 0});

  std::vector<bool> given(declared_.size(), false);
  int c, index = 0;
  while ((c = getopt_long(argc, argv, "h", longs.data(), &index)) != -1) {
    if (c == 'h') return util::Unexpected(util::Error(OptionsStop::Help, usage_));
    if (c == 'V') {
      return util::Unexpected(
          util::Error(OptionsStop::Help, tool_ + " (ipnode) " + IPNODE_VERSION + "\n"));
    }
    // getopt has already named the problem
    if (c != 0) return util::Unexpected(util::Error(OptionsStop::Bad, usage_));
    given[static_cast<std::size_t>(index)] = true;
    if (util::Result<void> applied = declared_[static_cast<std::size_t>(index)].apply(optarg);
        !applied) {
      return applied;
    }
  }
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
  if (errno != 0 || end == text || *end != '\0' || !(v >= 0 && v <= 1)) {
    return Bad(std::string("--") + name + " wants a probability from 0 to 1, not '" + text + "'");
  }
  return v;
}

util::Result<int> Options::Count(const char* name, const char* text, int max) const {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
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
  if (errno != 0 || end == text || *end != '\0' || *text == '-') {
    return Bad(std::string("--") + name + " wants an unsigned whole number, not '" + text + "'");
  }
  return v;
}

util::Result<double> Options::Seconds(const char* name, const char* text) const {
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  if (end == text || *end != '\0' || !(v > 0 && v < 1e6)) {
    return Bad(std::string("--") + name + " wants a number of seconds above 0, not '" + text + "'");
  }
  return v;
}

}  // namespace linktools
