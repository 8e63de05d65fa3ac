#include "tcp/refresh_socket_table.hpp"

#include <chrono>
#include <vector>

#include "tcp/connections.hpp"
#include "util/event_loop.hpp"

namespace tcp {

namespace {
constexpr std::chrono::seconds kRefreshInterval{1};
}

int RefreshSocketTableOnce(tcp::NodeInfo& node) {
  std::vector<std::shared_ptr<tcp::VTCPConn>> closed;
  {
    std::lock_guard<std::mutex> g(node.SocketTable.SockTableMtx);
    for (const auto& [sid, conn] : node.SocketTable.SockTable) {
      if (conn->State() == tcp::SocketState::Closed) closed.push_back(conn);
    }
  }
  for (const auto& conn : closed) RemoveConnection(node, conn);
  return static_cast<int>(closed.size());
}

namespace {

bool HoldsConnections(tcp::NodeInfo& node) {
  std::lock_guard<std::mutex> g(node.SocketTable.SockTableMtx);
  return !node.SocketTable.SockTable.empty();
}

void Sweep(tcp::NodeInfo& node) {
  RefreshSocketTableOnce(node);
  if (HoldsConnections(node)) {
    node.Loop->After(kRefreshInterval, [&node] { Sweep(node); });
  } else {
    node.RefreshArmed = false;  // an idle node sleeps until its next connection
  }
}

}  // namespace

void KeepSocketTableRefreshed(tcp::NodeInfo& node) {
  if (node.RefreshArmed) return;
  node.RefreshArmed = true;
  node.Loop->After(kRefreshInterval, [&node] { Sweep(node); });
}

}  // namespace tcp
