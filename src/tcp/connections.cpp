#include "tcp/connections.hpp"

#include "tcp/driver.hpp"

namespace tcp {

std::shared_ptr<VTCPConn> MatchConnection(tcp::NodeInfo& node, const SocketIdentifier& id) {
  return node.SocketTable.MatchConn(id);
}

void RemoveConnection(tcp::NodeInfo& node, const std::shared_ptr<VTCPConn>& conn) {
  node.SocketTable.RemoveConn(conn);
  node.EphemeralPorts.ReleaseOwned(conn->Identifier().LocalPort, conn->SID);
}

void AbortOpening(tcp::NodeInfo& node, const std::shared_ptr<VTCPConn>& conn) {
  Drive(node, conn,
        [](tcp::Machine& m, util::Clock::time_point, tcp::Outbox& out) { m.Abort(out); });
  RemoveConnection(node, conn);
}

}  // namespace tcp

namespace tcp {

void ResetConnection(tcp::NodeInfo& node, const std::shared_ptr<VTCPConn>& conn) {
  Drive(node, conn,
        [](tcp::Machine& m, util::Clock::time_point, tcp::Outbox& out) { m.Reset(out); });
  RemoveConnection(node, conn);
}

void EndUnaccepted(tcp::NodeInfo& node, const std::vector<std::shared_ptr<VTCPConn>>& conns) {
  for (const std::shared_ptr<VTCPConn>& conn : conns) ResetConnection(node, conn);
}

void CloseListener(tcp::NodeInfo& node, const std::shared_ptr<tcp::VTCPListener>& l) {
  EndUnaccepted(node, l->Close());
  node.SocketTable.RemoveListener(l->SID);
}

}  // namespace tcp
