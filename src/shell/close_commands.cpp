// sd and cl.
#include "shell/args.hpp"
#include "shell/tcp_commands.hpp"
#include "tcp/calls.hpp"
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
  const tcp::SocketView socket = node.Inspect(*sid);
  if (!socket.Conn) {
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
  if (direction == tcp::kShutdownWrite && socket.WriteClosed) {
    util::Print("error: connection closing[writing]\n");
    return {};
  }
  if (direction == tcp::kShutdownRead && socket.ReadClosed) {
    util::Print("error: connection closing[reading]\n");
    return {};
  }
  if (socket.State == SocketState::TimeWait) {
    util::Print("error: connection closing\n");
    return {};
  }
  tcp::VShutdown(node, socket.Conn, direction);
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
  const tcp::SocketView socket = node.Inspect(*sid);
  if (socket.Listener) {
    tcp::CloseListener(node, socket.Listener);
    return {};
  }
  if (!socket.Conn) {
    util::Print("socket not found\n");
    return {};
  }
  if (socket.WriteClosed && socket.ReadClosed) {
    util::Print("error: connection closing[reading|writing]\n");
    return {};
  }
  if (socket.State == SocketState::SynSent || socket.State == SocketState::SynReceived) {
    tcp::AbortOpening(node, socket.Conn);
    return {};
  }
  tcp::VCloseConn(node, socket.Conn);
  return {};
}

}  // namespace shell
