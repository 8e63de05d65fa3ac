#include "tcp/proto/connections.hpp"

#include "tcp/proto/driver.hpp"
#include "tcp/socket/machine.hpp"

namespace proto {

using tcp::socket::SocketIdentifier;
using tcp::socket::VTCPConn;

bool IsMatchSocket(const VTCPConn& conn, const SocketIdentifier& id) {
  return conn.LocalIPAddress == id.LocalIPAddress && conn.LocalPort == id.LocalPort &&
         conn.RemoteIPAddress == id.RemoteIPAddress && conn.RemotePort == id.RemotePort;
}

std::shared_ptr<VTCPConn> MatchConnection(info::NodeInfo& node, const SocketIdentifier& id) {
  return node.SocketTable.MatchConn(id);
}

void RemoveConnection(info::NodeInfo& node, const std::shared_ptr<VTCPConn>& conn) {
  node.SocketTable.RemoveConn(conn);
  node.EphemeralPorts.ReleaseOwned(conn->LocalPort, conn->SID);
}

void AbortOpening(info::NodeInfo& node, const std::shared_ptr<VTCPConn>& conn) {
  Drive(node, conn, [](VTCPConn& c, util::Clock::time_point, tcp::socket::Outbox& out) {
    tcp::socket::SetState(c, tcp::socket::SocketState::Closed, out);
  });
  RemoveConnection(node, conn);
}

}  // namespace proto
