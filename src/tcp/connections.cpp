/*
 * Takes connections out of the node's table, either by ending them on request or by sweeping up
 * those already CLOSED. Requests run through OnLoop and give the machine its last input before the
 * record goes. Listener shutdown sends its unaccepted connections down the same reset path. The
 * sweep rearms itself on the loop while the table has entries.
 */
#include "tcp/connections.hpp"

#include <chrono>
#include <vector>

#include "tcp/driver.hpp"
#include "util/event_loop.hpp"

namespace tcp {

std::shared_ptr<VTCPConn> MatchConnection(tcp::NodeInfo& node, const SocketIdentifier& id) {
  return node.SocketTable.MatchConn(id);
}

void RemoveConnection(tcp::NodeInfo& node, const std::shared_ptr<VTCPConn>& conn) {
  node.SocketTable.RemoveConn(conn);
  node.EphemeralPorts.ReleaseOwned(conn->Identifier().LocalPort, conn->SID);
}

void AbortOpening(tcp::NodeInfo& node, const std::shared_ptr<VTCPConn>& conn) {
  OnLoop(node, [&] {
    // The input comes before the removal, so the driver handles what it produces while the
    // connection is still in the table.
    Drive(node, conn,
          [](tcp::Machine& m, util::Clock::time_point, tcp::Outbox& out) { m.Abort(out); });
    RemoveConnection(node, conn);
  });
}

}  // namespace tcp

namespace tcp {

void ResetConnection(tcp::NodeInfo& node, const std::shared_ptr<VTCPConn>& conn) {
  OnLoop(node, [&] {
    Drive(node, conn,
          [](tcp::Machine& m, util::Clock::time_point, tcp::Outbox& out) { m.Reset(out); });
    RemoveConnection(node, conn);
  });
}

void StopAdmitting(tcp::NodeInfo& node, const std::shared_ptr<tcp::VTCPListener>& l) {
  OnLoop(node, [&] {
    for (const std::shared_ptr<VTCPConn>& conn : l->StopAdmitting()) ResetConnection(node, conn);
  });
}

void CloseListener(tcp::NodeInfo& node, const std::shared_ptr<tcp::VTCPListener>& l) {
  OnLoop(node, [&] {
    for (const std::shared_ptr<VTCPConn>& conn : l->Close()) ResetConnection(node, conn);
    node.SocketTable.RemoveListener(l->SID);
    // The accepts waiting on it end.
    if (!l->Waiters.empty()) node.Loop->Defer([&node, l] { RetryWaiters(node, l->Waiters); });
  });
}

namespace {
constexpr std::chrono::seconds kRefreshInterval{1};
}

int RefreshSocketTableOnce(tcp::NodeInfo& node) {
  // Collected first, because removing entries from the table while iterating over it could
  // invalidate the loop.
  std::vector<std::shared_ptr<tcp::VTCPConn>> closed;
  for (const auto& [sid, conn] : node.SocketTable.SockTable) {
    if (conn->State() == tcp::SocketState::Closed) closed.push_back(conn);
  }
  for (const auto& conn : closed) RemoveConnection(node, conn);
  return static_cast<int>(closed.size());
}

namespace {

void Sweep(tcp::NodeInfo& node) {
  RefreshSocketTableOnce(node);
  if (!node.SocketTable.SockTable.empty()) {
    node.Loop->After(kRefreshInterval, [&node] { Sweep(node); });
  } else {
    node.RefreshArmed = false;  // an idle node sleeps until its next connection
  }
}

}  // namespace

void KeepSocketTableRefreshed(tcp::NodeInfo& node) {
  // The flag keeps a single chain of timers; without it every call would start another sweep each
  // second.
  if (node.RefreshArmed) return;
  node.RefreshArmed = true;
  node.Loop->After(kRefreshInterval, [&node] { Sweep(node); });
}

}  // namespace tcp
