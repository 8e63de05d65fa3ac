#include "tcp/proto/connections.hpp"

namespace proto {

using tcp::socket::SocketIdentifier;
using tcp::socket::VTCPConn;

bool IsMatchSocket(const VTCPConn& conn, const SocketIdentifier& id) {
  return conn.LocalIPAddress == id.LocalIPAddress && conn.LocalPort == id.LocalPort &&
         conn.RemoteIPAddress == id.RemoteIPAddress && conn.RemotePort == id.RemotePort;
}

std::shared_ptr<VTCPConn> MatchConnection(info::NodeInfo& node, const SocketIdentifier& id) {
  std::lock_guard<std::mutex> g(node.SocketTable.SockTableMtx);
  for (const auto& [sid, conn] : node.SocketTable.SockTable) {
    if (IsMatchSocket(*conn, id)) return conn;
  }
  return nullptr;
}

void RemoveConnection(info::NodeInfo& node, const std::shared_ptr<VTCPConn>& conn) {
  {
    std::lock_guard<std::mutex> g(node.SocketTable.SockTableMtx);
    auto it = node.SocketTable.SockTable.find(conn->SID);
    if (it != node.SocketTable.SockTable.end() && it->second == conn) {
      node.SocketTable.SockTable.erase(it);
    }
  }
  node.EphemeralPorts.ReleaseOwned(conn->LocalPort, conn->SID);
}

void MarkSenderGone(VTCPConn& conn) {
  conn.SenderDone.store(true);
  conn.TriggerSendChan.Close();
  conn.RetransmissionChan.Close();
  conn.NotifyWaiters();
}

}  // namespace proto
