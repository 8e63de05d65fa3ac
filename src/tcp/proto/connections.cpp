/*
 * Looks up connections in the node's table and takes them out again, together with their local
 * port.
 */
#include "tcp/proto/connections.hpp"

#include "tcp/proto/driver.hpp"

namespace proto {

using tcp::socket::SocketIdentifier;
using tcp::socket::VTCPConn;

std::shared_ptr<VTCPConn> MatchConnection(info::NodeInfo& node, const SocketIdentifier& id) {
  return node.SocketTable.MatchConn(id);
}

void RemoveConnection(info::NodeInfo& node, const std::shared_ptr<VTCPConn>& conn) {
  node.SocketTable.RemoveConn(conn);
  node.EphemeralPorts.ReleaseOwned(conn->LocalPort, conn->SID);
}

// The machine is aborted first; Drive has released the connection's lock by the time the table and
// the port pool are changed.
void AbortOpening(info::NodeInfo& node, const std::shared_ptr<VTCPConn>& conn) {
  Drive(node, conn, [](tcp::socket::Machine& m, util::Clock::time_point, tcp::socket::Outbox& out) {
    m.Abort(out);
  });
  RemoveConnection(node, conn);
}

}  // namespace proto
