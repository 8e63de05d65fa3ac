/*
 * Hands out local ports by a random draw and an upward search; a port is in use exactly while
 * owners_ has an entry.
 */
#include "tcp/ephemeral_ports.hpp"

namespace tcp {

namespace {
constexpr std::uint32_t kRange = 65536 - EphemeralPorts::kFirst;
}

std::optional<std::uint16_t> EphemeralPorts::Take(const std::function<bool(std::uint16_t)>& avoid) {
  const std::uint32_t start = std::uniform_int_distribution<std::uint32_t>(0, kRange - 1)(rng_);
  for (std::uint32_t i = 0; i < kRange; ++i) {
    // Wraps past the top: with start 64511, i = 0 tries 65535 and i = 1 tries 1024.
    const auto port = static_cast<std::uint16_t>(kFirst + (start + i) % kRange);
    if (owners_.count(port) != 0 || (avoid && avoid(port))) continue;
    // Held at once, so another Take before SetOwner cannot return it too.
    owners_.emplace(port, kNoOwner);
    return port;
  }
  return std::nullopt;
}

void EphemeralPorts::SetOwner(std::uint16_t port, std::uint16_t sid) {
  owners_[port] = sid;
}

void EphemeralPorts::ReleaseOwned(std::uint16_t port, std::uint16_t sid) {
  auto it = owners_.find(port);
  // A port now held by another socket stays taken.
  if (it != owners_.end() && it->second == sid) owners_.erase(it);
}

void EphemeralPorts::Release(std::uint16_t port) {
  owners_.erase(port);
}

bool EphemeralPorts::InUse(std::uint16_t port) const {
  return owners_.count(port) != 0;
}

std::size_t EphemeralPorts::Count() const {
  return owners_.size();
}

}  // namespace tcp
