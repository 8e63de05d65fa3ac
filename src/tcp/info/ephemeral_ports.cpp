/*
 * Picks ports by a random start and a linear search, with one mutex guarding both the map and the
 * generator. A port is in use exactly while the map has an entry for it: Take adds one without an
 * owner, SetOwner names the socket, and the two release calls erase it.
 */
#include "tcp/info/ephemeral_ports.hpp"

namespace info {

namespace {
constexpr std::uint32_t kRange = 65536 - EphemeralPorts::kFirst;
}

std::optional<std::uint16_t> EphemeralPorts::Take(const std::function<bool(std::uint16_t)>& avoid) {
  std::lock_guard<std::mutex> g(Mtx);
  const std::uint32_t start = std::uniform_int_distribution<std::uint32_t>(0, kRange - 1)(Rng);
  for (std::uint32_t i = 0; i < kRange; ++i) {
    // The offset wraps within 64512 ports: start 64511 gives 65535, and the next step gives 1024.
    const auto port = static_cast<std::uint16_t>(kFirst + (start + i) % kRange);
    // The callback runs with Mtx held, so it must not call back into this pool.
    if (Owners.count(port) != 0 || (avoid && avoid(port))) continue;
    Owners.emplace(port, kNoOwner);
    return port;
  }
  return std::nullopt;
}

void EphemeralPorts::SetOwner(std::uint16_t port, std::uint16_t sid) {
  std::lock_guard<std::mutex> g(Mtx);
  Owners[port] = sid;
}

void EphemeralPorts::ReleaseOwned(std::uint16_t port, std::uint16_t sid) {
  std::lock_guard<std::mutex> g(Mtx);
  auto it = Owners.find(port);
  // The owner check keeps a late release by one socket from freeing a port now held by another.
  if (it != Owners.end() && it->second == sid) Owners.erase(it);
}

void EphemeralPorts::Release(std::uint16_t port) {
  std::lock_guard<std::mutex> g(Mtx);
  Owners.erase(port);
}

bool EphemeralPorts::InUse(std::uint16_t port) const {
  std::lock_guard<std::mutex> g(Mtx);
  return Owners.count(port) != 0;
}

std::size_t EphemeralPorts::Count() const {
  std::lock_guard<std::mutex> g(Mtx);
  return Owners.size();
}

}  // namespace info
