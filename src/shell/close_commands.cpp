// sd and cl.
#include "shell/args.hpp"
#include "shell/tcp_commands.hpp"
#include "tcp/close_calls.hpp"
#include "tcp/connections.hpp"
#include "util/output.hpp"

namespace shell {

using tcp::SocketState;

util::Result<void> ShutdownCommand(tcp::NodeInfo& node, const Args& args) {
  if (args.empty()) {
    util::Print("Usage: sd <socket ID> [read|write|both]\n");
    return {};
  }
  const util::Result<std::optional<std::uint16_t>> sid = ParseSocketId(args[0]);
  if (!sid) {
    util::Print("<socket ID> must to be an integer\n");
    return {};
  }
  std::shared_ptr<tcp::VTCPConn> conn = FindConn(node, *sid);
  if (!conn) {
    util::Print("socket not found\n");
    return {};
  }
  int direction = tcp::kShutdownWrite;
  if (args.size() >= 2) {
    if (args[1] == "read") {
      direction = tcp::kShutdownRead;
    } else if (args[1] == "both") {
      direction = tcp::kShutdownBoth;
    } else if (args[1] != "write") {
      util::Print("Supported options are <read | write | both>\n");
      return {};
    }
  }
  if (direction == tcp::kShutdownWrite && conn->M.WriteClosed()) {
    util::Print("error: connection closing[writing]\n");
    return {};
  }
  if (direction == tcp::kShutdownRead && conn->M.ReadClosed()) {
    util::Print("error: connection closing[reading]\n");
    return {};
  }
  if (conn->State() == SocketState::TimeWait) {
    util::Print("error: connection closing\n");
    return {};
  }
  tcp::VShutdown(node, conn, direction);
  return {};
}

util::Result<void> CloseCommand(tcp::NodeInfo& node, const Args& args) {
  if (args.empty()) {
    util::Print("Usage: cl <socket ID>\n");
    return {};
  }
  const util::Result<std::optional<std::uint16_t>> sid = ParseSocketId(args[0]);
  if (!sid) {
    util::Print("<socket ID> has to be an integer\n");
    return {};
  }
  if (std::shared_ptr<tcp::VTCPListener> listener =
          *sid ? node.SocketTable.FindListener(**sid) : nullptr) {
    tcp::CloseListener(node, listener);
    return {};
  }
  std::shared_ptr<tcp::VTCPConn> conn = FindConn(node, *sid);
  if (!conn) {
    util::Print("socket not found\n");
    return {};
  }
  if (conn->M.WriteClosed() && conn->M.ReadClosed()) {
    util::Print("error: connection closing[reading|writing]\n");
    return {};
  }
  const SocketState state = conn->State();
  if (state == SocketState::SynSent || state == SocketState::SynReceived) {
    tcp::AbortOpening(node, conn);
    return {};
  }
  tcp::VCloseConn(node, conn);
  return {};
}

}  // namespace shell
