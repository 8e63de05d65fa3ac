#include "ip/host_names.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

#include "util/clock.hpp"
#include "util/logging.hpp"
#include "util/text.hpp"

namespace ip {

namespace {

constexpr std::chrono::milliseconds kDefaultPatience{30000};
constexpr std::chrono::milliseconds kFirstRetry{100};
constexpr std::chrono::milliseconds kLongestRetry{2000};

struct Pending {
  int Line = 0;  // the first line that names it
  std::optional<util::Addr> Addr;
  std::string Why;
};

}  // namespace

std::optional<util::Addr> LookupIPv4(const std::string& name, std::string* why) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
  if (rc != 0 || found == nullptr) {
    if (why) *why = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    return std::nullopt;
  }
  const auto* sin = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  const util::Addr addr = util::Addr::V4(ntohl(sin->sin_addr.s_addr));
  ::freeaddrinfo(found);
  return addr;
}

util::Result<void> ResolveHostNames(IPConfig& config, std::chrono::milliseconds patience,
                                    const NameLookup& lookup) {
  std::map<std::string, Pending> names;
  const auto note = [&names](const std::string& host, int line) {
    if (host.empty()) return;
    auto [it, added] = names.try_emplace(host);
    if (added || line < it->second.Line) it->second.Line = line;
  };
  for (const InterfaceConfig& ic : config.Interfaces) note(ic.UDPHost, ic.Line);
  for (const NeighborConfig& nc : config.Neighbors) note(nc.UDPHost, nc.Line);
  if (names.empty()) return {};

  // Start-up, before the network loop and its clock exist: the waits are the system's.
  const auto deadline = util::SystemTime().Now() + patience;
  std::chrono::milliseconds retry = kFirstRetry;
  while (true) {
    bool missing = false;
    for (auto& [host, pending] : names) {
      if (pending.Addr) continue;
      pending.Addr = lookup(host, &pending.Why);
      if (!pending.Addr) {
        missing = true;
        continue;
      }
      util::slog::Info("Resolved host name", {{"host", host},
                                              {"addr", pending.Addr->String()},
                                              {"line", std::to_string(pending.Line)}});
    }
    if (!missing) break;
    const auto now = util::SystemTime().Now();
    if (now >= deadline) {
      const auto first =
          std::min_element(names.begin(), names.end(), [](const auto& a, const auto& b) {
            return !a.second.Addr && (b.second.Addr || a.second.Line < b.second.Line);
          });
      const long seconds = static_cast<long>(patience.count() / 1000);
      return util::Unexpected(util::Error(util::Sprintf(
          "Line %d: host name %s did not resolve to an IPv4 address within %ld s (%s)",
          first->second.Line, first->first.c_str(), seconds, first->second.Why.c_str())));
    }
    std::this_thread::sleep_for(
        std::min(retry, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)));
    retry = std::min(retry * 2, kLongestRetry);
  }

  for (InterfaceConfig& ic : config.Interfaces) {
    if (!ic.UDPHost.empty())
      ic.UDPAddr = util::AddrPort(*names[ic.UDPHost].Addr, ic.UDPAddr.Port());
  }
  for (NeighborConfig& nc : config.Neighbors) {
    if (!nc.UDPHost.empty())
      nc.UDPAddr = util::AddrPort(*names[nc.UDPHost].Addr, nc.UDPAddr.Port());
  }
  return {};
}

std::chrono::milliseconds ResolvePatienceFromEnvironment() {
  const char* text = std::getenv("IPNODE_RESOLVE_SECONDS");
  if (text == nullptr) return kDefaultPatience;
  int seconds = 0;
  const char* end = text + std::strlen(text);
  const auto [stop, ec] = std::from_chars(text, end, seconds);
  if (ec != std::errc() || stop != end || seconds < 0 || seconds > 86400) return kDefaultPatience;
  return std::chrono::seconds(seconds);
}

}  // namespace ip
