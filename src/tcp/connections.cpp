#include "tcp/connections.hpp"

#include "tcp/driver.hpp"

namespace proto {

using tcp::socket::SocketIdentifier;
using tcp::socket::VTCPConn;

std::shared_ptr<VTCPConn> MatchConnection(info::NodeInfo& node, const SocketIdentifier& id) {
  return node.SocketTable.MatchConn(id);
}

void RemoveConnection(info::NodeInfo& node, const std::shared_ptr<VTCPConn>& conn) {
  node.SocketTable.RemoveConn(conn);
  node.EphemeralPorts.ReleaseOwned(conn->Identifier().LocalPort, conn->SID);
}

void AbortOpening(info::NodeInfo& node, const std::shared_ptr<VTCPConn>& conn) {
  Drive(node, conn, [](tcp::socket::Machine& m, util::Clock::time_point, tcp::socket::Outbox& out) {
    m.Abort(out);
  });
  RemoveConnection(node, conn);
}

}  // namespace proto

namespace proto {

void ResetConnection(info::NodeInfo& node, const std::shared_ptr<VTCPConn>& conn) {
  Drive(node, conn, [](tcp::socket::Machine& m, util::Clock::time_point, tcp::socket::Outbox& out) {
    m.Reset(out);
  });
  RemoveConnection(node, conn);
}

void EndUnaccepted(info::NodeInfo& node, const std::vector<std::shared_ptr<VTCPConn>>& conns) {
  for (const std::shared_ptr<VTCPConn>& conn : conns) ResetConnection(node, conn);
}

void CloseListener(info::NodeInfo& node, const std::shared_ptr<tcp::socket::VTCPListener>& l) {
  EndUnaccepted(node, l->Close());
  node.SocketTable.RemoveListener(l->SID);
}

}  // namespace proto
