#include "tcp/proto/refresh_socket_table.hpp"

#include <chrono>
#include <vector>

#include "tcp/proto/connections.hpp"
#include "util/event_loop.hpp"

namespace proto {

namespace {
constexpr std::chrono::seconds kRefreshInterval{1};
}

int RefreshSocketTableOnce(info::NodeInfo& node) {
  std::vector<std::shared_ptr<tcp::socket::VTCPConn>> closed;
  {
    std::lock_guard<std::mutex> g(node.SocketTable.SockTableMtx);
    for (const auto& [sid, conn] : node.SocketTable.SockTable) {
      if (conn->State() == tcp::socket::SocketState::Closed) closed.push_back(conn);
    }
  }
  // Removal waits until the iteration is over and the lock released; the shared_ptr copies keep
  // each connection alive until then.
  for (const auto& conn : closed) RemoveConnection(node, conn);
  return static_cast<int>(closed.size());
}

void StartSocketTableRefresh(info::NodeInfo& node) {
  RefreshSocketTableOnce(node);
  node.Loop->After(kRefreshInterval, [&node] { StartSocketTableRefresh(node); });
}

}  // namespace proto
