#pragma once
// The node's pool of ephemeral local ports (1024..65535) for outgoing connections. A port is
// held from the moment it is handed out until the connection that owns it leaves the socket
// table. On the network loop only.

#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <unordered_map>

namespace tcp {

class EphemeralPorts {
 public:
  static constexpr std::uint16_t kFirst = 1024;

  // A uniformly drawn free port for which `avoid` is false (nullptr: none avoided). When the
  // draw hits a taken port the search continues upward, so it ends after one lap at most;
  // nullopt when nothing is free.
  std::optional<std::uint16_t> Take(const std::function<bool(std::uint16_t)>& avoid = nullptr);
  // Records which socket holds a port handed out by Take.
  void SetOwner(std::uint16_t port, std::uint16_t sid);
  // Returns the port to the pool if the socket `sid` holds it.
  void ReleaseOwned(std::uint16_t port, std::uint16_t sid);
  // Returns a port that no socket came to hold.
  void Release(std::uint16_t port);
  bool InUse(std::uint16_t port) const;
  std::size_t Count() const;

 private:
  static constexpr int kNoOwner = -1;
  std::unordered_map<std::uint16_t, int> owners_;  // port -> SID, or kNoOwner
  std::mt19937_64 rng_{std::random_device{}()};
};

}  // namespace tcp
