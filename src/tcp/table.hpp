#pragma once
// The node's socket table: listeners and connections by SID, connections by their four numbers.
// On the network loop only.

#include <cstdint>
#include <memory>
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

}  // namespace tcp
