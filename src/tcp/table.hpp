#pragma once
// The node's socket identifiers: the socket table (listeners and connections by SID,
// connections by their four numbers) and the pool of ephemeral ports. On the network loop only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <unordered_map>
#include <vector>

#include "tcp/conn.hpp"
#include "tcp/listener.hpp"

namespace tcp {

struct SocketIdentifierHash {
  std::size_t operator()(const SocketIdentifier& id) const {
    const std::uint64_t ports = (std::uint64_t{id.LocalPort} << 16) | id.RemotePort;
    const std::uint64_t addrs = (std::uint64_t{id.LocalIPAddress} << 32) | id.RemoteIPAddress;
    return std::hash<std::uint64_t>{}(addrs ^ (ports * 0x9E3779B97F4A7C15ull));
  }
};

struct SocketTable {
  std::uint16_t NextSID = 0;
  bool SIDWrapped = false;  // from then on identifiers in use are skipped

  std::unordered_map<std::uint16_t, std::shared_ptr<VTCPConn>> SockTable;
  // The same connections by their four numbers, so that arrivals find theirs at any count.
  std::unordered_map<SocketIdentifier, std::shared_ptr<VTCPConn>, SocketIdentifierHash>
      ByIdentifier;

  // 0, 1, 2, ... shared by listeners and connections. After the counter wraps, identifiers
  // still in either table are skipped.
  std::uint16_t GetNewSID();

  // A port is bound while a listener holds it.
  bool IsPortBound(std::uint16_t port);
  // Binds the listener's port; false (nothing changed) when the port is already bound.
  bool AddListener(const std::shared_ptr<VTCPListener>& l);
  // Removes the listener with this SID and returns it (nullptr if there is none). The caller
  // closes it.
  std::shared_ptr<VTCPListener> RemoveListener(std::uint16_t sid);
  std::shared_ptr<VTCPListener> ListenerOnPort(std::uint16_t port);
  std::shared_ptr<VTCPListener> FindListener(std::uint16_t sid);
  std::vector<std::shared_ptr<VTCPListener>> Listeners();

  // AddConn is refused (false) when a connection with the same four
  // numbers is in the table; RemoveConn removes this record only.
  bool AddConn(const std::shared_ptr<VTCPConn>& c);
  void RemoveConn(const std::shared_ptr<VTCPConn>& c);
  std::shared_ptr<VTCPConn> FindConn(std::uint16_t sid);
  std::shared_ptr<VTCPConn> MatchConn(const SocketIdentifier& id);

 private:
  bool SidInUse(std::uint16_t sid);

  std::unordered_map<std::uint16_t, std::shared_ptr<VTCPListener>> listeners_;  // by port
};

// The node's pool of ephemeral local ports (1024..65535) for outgoing connections. A port is
// held from the moment it is handed out until the connection that owns it leaves the socket
// table.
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
