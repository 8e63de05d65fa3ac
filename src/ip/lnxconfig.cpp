#include "ip/lnxconfig.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <functional>
#include <memory>
#include <string_view>

#include "util/scan.hpp"
#include "util/text.hpp"

namespace ip {
namespace {

// Lines of this length or more stop the reading.
constexpr std::size_t kMaxLineLen = 65536;
// The longest RIP timer accepted, in seconds (a day).
constexpr int kMaxRipTimer = 86400;

util::Unexpected Reason(std::string text) {
  return util::Unexpected(util::Error(std::move(text)));
}

util::Unexpected NewErr(int line, const util::Error& err) {
  return Reason(util::Sprintf("Parse error on line %d:  %s", line, err.Text().c_str()));
}

bool IsHostNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

// An endpoint: an address literal as it always was, or a host name and a port. The address
// parser's reason is kept for text that is neither.
struct Endpoint {
  util::AddrPort Addr;
  std::string Host;
};

util::Result<Endpoint> ParseEndpoint(const std::string& text) {
  const util::Result<util::AddrPort> literal = util::AddrPort::Parse(text);
  if (literal) return Endpoint{*literal, {}};
  if (const auto named = ParseNamedEndpoint(text)) {
    return Endpoint{util::AddrPort(util::Addr(), named->Port), named->Host};
  }
  return Reason(literal.error().Text());
}

util::Result<void> ParseInterface(int number, const std::string& line, IPConfig& config) {
  const auto fields = util::ScanFormat(line, "interface %s %s %s");
  if (!fields) return util::Unexpected(fields.error());
  const auto prefix = util::Prefix::Parse((*fields)[1]);
  if (!prefix) return Reason(prefix.error().Text());
  const auto bind = ParseEndpoint((*fields)[2]);
  if (!bind) return util::Unexpected(bind.error());
  config.Interfaces.push_back(InterfaceConfig{(*fields)[0], prefix->Address(), prefix->Masked(),
                                              bind->Addr, bind->Host, number});
  return {};
}

util::Result<void> ParseNeighbor(int number, const std::string& line, IPConfig& config) {
  const auto fields = util::ScanFormat(line, "neighbor %s at %s via %s");
  if (!fields) return util::Unexpected(fields.error());
  const auto dest = util::Addr::Parse((*fields)[0]);
  if (!dest) return Reason(dest.error().Text());
  const auto bind = ParseEndpoint((*fields)[1]);
  if (!bind) return util::Unexpected(bind.error());
  config.Neighbors.push_back(NeighborConfig{*dest, bind->Addr, (*fields)[2], bind->Host, number});
  return {};
}

util::Result<void> ParseRouting(int, const std::string& line, IPConfig& config) {
  const auto words = util::SplitEvery(line, ' ');
  if (words.size() < 2) return Reason("routing directive must have format:  routing <type>");
  if (words[1] == "static") {
    config.RoutingMode = RoutingMode::Static;
  } else if (words[1] == "rip") {
    config.RoutingMode = RoutingMode::Rip;
  } else {
    return Reason("Invalid routing type:  " + words[1]);
  }
  return {};
}

// `tcp classic|standard [none|tahoe|reno|newreno|cubic]`; reno, newreno and cubic need the
// standard profile. The last line wins.
util::Result<void> ParseTcp(int, const std::string& line, IPConfig& config) {
  static constexpr std::array<std::string_view, 2> kProfiles = {"classic", "standard"};
  static constexpr std::array<std::string_view, 2> kClassicAlgorithms = {"none", "tahoe"};
  static constexpr std::array<std::string_view, 3> kStandardOnly = {"reno", "newreno", "cubic"};
  auto among = [](const auto& names, const std::string& word) {
    return std::find(names.begin(), names.end(), word) != names.end();
  };
  const auto words = util::SplitEvery(line, ' ');
  if (words.size() < 2 || words.size() > 3) {
    return Reason("tcp directive must have format:  tcp <profile> [<algorithm>]");
  }
  if (!among(kProfiles, words[1])) return Reason("Invalid tcp profile:  " + words[1]);
  std::string algorithm = words.size() == 3 ? words[2] : "";
  if (!algorithm.empty() && !among(kClassicAlgorithms, algorithm)) {
    if (!among(kStandardOnly, algorithm)) {
      return Reason("Invalid congestion control:  " + algorithm);
    }
    if (words[1] != "standard") {
      return Reason("Congestion control " + algorithm + " needs the standard profile");
    }
  }
  config.TcpProfile = words[1];
  config.TcpCongestion = std::move(algorithm);
  return {};
}

util::Result<void> ParseRoute(int, const std::string& line, IPConfig& config) {
  const auto fields = util::ScanFormat(line, "route %s via %s");
  if (!fields) return util::Unexpected(fields.error());
  const auto prefix = util::Prefix::Parse((*fields)[0]);
  if (!prefix) return Reason(prefix.error().Text());
  const auto hop = util::Addr::Parse((*fields)[1]);
  if (!hop) return Reason(hop.error().Text());
  config.StaticRoutes[*prefix] = *hop;
  return {};
}

util::Result<void> AddOriginatingPrefix(IPConfig& config, const util::Prefix& prefix) {
  for (const InterfaceConfig& iface : config.Interfaces) {
    if (iface.AssignedPrefix == prefix) {
      config.OriginatingPrefixes.push_back(prefix);
      return {};
    }
  }
  return Reason("No matching prefix " + prefix.String() + " in config");
}

util::Result<void> AddRipNeighbor(IPConfig& config, const util::Addr& addr) {
  for (const NeighborConfig& neighbor : config.Neighbors) {
    if (neighbor.DestAddr == addr) {
      config.RipNeighbors.push_back(addr);
      return {};
    }
  }
  return Reason("RIP neighbor " + addr.String() + " is not a neighbor IP");
}

// `rip timers UPDATE TIMEOUT GARBAGE`, whole seconds.
util::Result<void> ParseRipTimers(const std::vector<std::string>& words, IPConfig& config) {
  if (words.size() < 5) return Reason("Usage:  rip timers <update> <timeout> <garbage>");
  int values[3];
  for (int i = 0; i < 3; ++i) {
    const std::string& word = words[2 + i];
    const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), values[i]);
    if (ec != std::errc() || end != word.data() + word.size() || values[i] < 1 ||
        values[i] > kMaxRipTimer) {
      return Reason("Invalid RIP timer:  " + word);
    }
  }
  // A route that times out before its next update would come and go between updates.
  if (values[1] <= values[0]) {
    return Reason(util::Sprintf("RIP timeout %d must be longer than the update interval %d",
                                values[1], values[0]));
  }
  config.RipTimers = RipTimerConfig{values[0], values[1], values[2]};
  return {};
}

util::Result<void> ParseRip(int, const std::string& line, IPConfig& config) {
  const auto words = util::SplitEvery(line, ' ');
  if (words.size() < 2) return Reason("Usage:  rip [cmd] ...");
  if (words[1] == "originate") {
    if (words.size() < 4 || words[2] != "prefix") {
      return Reason("Usage:  rip originate prefix <prefix>");
    }
    const auto prefix = util::Prefix::Parse(words[3]);
    if (!prefix) return Reason(prefix.error().Text());
    return AddOriginatingPrefix(config, prefix->Masked());
  }
  if (words[1] == "advertise-to") {
    if (words.size() < 3) return Reason("Usage:  rip advertise-to <neighbor IP>");
    const auto addr = util::Addr::Parse(words[2]);
    if (!addr) return Reason(addr.error().Text());
    return AddRipNeighbor(config, *addr);
  }
  if (words[1] == "timers") return ParseRipTimers(words, config);
  return Reason("Unrecognized RIP command " + words[1]);
}

using ParseFunc = std::function<util::Result<void>(int, const std::string&, IPConfig&)>;

const std::unordered_map<std::string, ParseFunc>& Directives() {
  static const std::unordered_map<std::string, ParseFunc> table = {
      {"interface", ParseInterface}, {"neighbor", ParseNeighbor}, {"routing", ParseRouting},
      {"route", ParseRoute},         {"rip", ParseRip},           {"tcp", ParseTcp},
  };
  return table;
}

enum class ReadStatus { Line, End, TooLong, Failed };

// Reads one line without its line feed (and a carriage return before it).
ReadStatus ReadLine(std::FILE* file, std::string& line) {
  line.clear();
  int c = 0;
  while ((c = std::getc(file)) != EOF && c != '\n') {
    if (line.size() >= kMaxLineLen) return ReadStatus::TooLong;
    line += static_cast<char>(c);
  }
  if (c == EOF) {
    if (std::ferror(file)) return ReadStatus::Failed;
    if (line.empty()) return ReadStatus::End;
  }
  if (line.size() >= kMaxLineLen) return ReadStatus::TooLong;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return ReadStatus::Line;
}

}  // namespace

util::Result<NamedEndpoint> ParseNamedEndpoint(const std::string& text) {
  const auto refuse = [](NameError code, const char* why) {
    return util::Unexpected(util::Error(code, why));
  };
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) return refuse(NameError::NoPort, "no port");
  if (colon == 0 || colon > 253) return refuse(NameError::BadHost, "bad host name");
  const std::string host = text.substr(0, colon);
  const std::string port_text = text.substr(colon + 1);
  int port = 0;
  const auto [end, ec] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() ||
      port < 0 || port > 65535) {
    return refuse(NameError::BadPort, "bad port");
  }
  bool letter = false;
  for (const char c : host) {
    if (!IsHostNameChar(c)) return refuse(NameError::BadHost, "bad host name");
    letter = letter || ((c < '0' || c > '9') && c != '.');
  }
  // Digits and dots alone are a mistyped address, never a name.
  if (!letter || host.front() == '.' || host.front() == '-') {
    return refuse(NameError::BadHost, "bad host name");
  }
  return NamedEndpoint{host, static_cast<std::uint16_t>(port)};
}

util::Result<IPConfig> ParseConfig(const std::string& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "r"), &std::fclose);
  if (!file) return Reason("Unable to open file");

  IPConfig config;
  std::string line;
  for (int number = 1;; ++number) {
    const ReadStatus status = ReadLine(file.get(), line);
    if (status == ReadStatus::End) break;
    if (status == ReadStatus::TooLong) return NewErr(number, util::Error("line too long"));
    if (status == ReadStatus::Failed) return Reason("Unable to read file");

    const auto words = util::SplitEvery(line, ' ');
    if (words[0].empty() || words[0][0] == '#') continue;
    const auto it = Directives().find(words[0]);
    if (it == Directives().end()) {
      return NewErr(number, util::Error("Unrecognized token " + words[0]));
    }
    if (auto parsed = it->second(number, line, config); !parsed)
      return NewErr(number, parsed.error());
  }
  return config;
}

}  // namespace ip
