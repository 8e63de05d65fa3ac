#include "tcp/proto/refresh_socket_table.hpp"

#include <thread>
#include <vector>

#include "tcp/proto/connections.hpp"
#include "tcp/proto/timing.hpp"

namespace proto {

int RefreshSocketTableOnce(info::NodeInfo& node) {
  std::vector<std::shared_ptr<tcp::socket::VTCPConn>> closed;
  {
    std::lock_guard<std::mutex> g(node.SocketTable.SockTableMtx);
    for (const auto& [sid, conn] : node.SocketTable.SockTable) {
      if (conn->State.load() == tcp::socket::SocketState::Closed) closed.push_back(conn);
    }
  }
  for (const auto& conn : closed) RemoveConnection(node, conn);
  return static_cast<int>(closed.size());
}

void RefreshSocketTable(info::NodeInfo& node) {
  for (;;) {
    RefreshSocketTableOnce(node);
    std::this_thread::sleep_for(CurrentTiming().Tick);
  }
}

}  // namespace proto
