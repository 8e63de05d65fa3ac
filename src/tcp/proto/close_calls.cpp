#include "tcp/proto/close_calls.hpp"

#include "tcp/proto/teardown.hpp"

namespace proto {

using tcp::socket::SocketState;
using tcp::socket::VTCPConn;

namespace {

void shutdownWrite(info::NodeInfo& node, const std::shared_ptr<VTCPConn>& conn) {
  conn->WriteClose.store(true);
  switch (conn->State.load()) {
    case SocketState::Established:
      StartActiveClose(node, conn);
      break;
    case SocketState::CloseWait:
      // Fails at once when the passive close has already ended.
      conn->FinChan.Send(true);
      break;
    default:
      break;
  }
}

}  // namespace

void VShutdown(info::NodeInfo& node, const std::shared_ptr<VTCPConn>& conn, int direction) {
  if (direction == kShutdownWrite) {
    shutdownWrite(node, conn);
    return;
  }
  conn->ReadClose.store(true);
  if (direction != kShutdownRead) shutdownWrite(node, conn);
}

void VCloseConn(info::NodeInfo& node, const std::shared_ptr<VTCPConn>& conn) {
  if (!conn->ReadClose.load()) VShutdown(node, conn, kShutdownRead);
  if (!conn->WriteClose.load()) VShutdown(node, conn, kShutdownWrite);
}

}  // namespace proto
