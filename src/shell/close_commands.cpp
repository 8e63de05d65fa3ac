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
  std::optional<int> direction = tcp::kShutdownWrite;
  if (args.size() >= 2) {
    if (args[1] == "read") {
      direction = tcp::kShutdownRead;
    } else if (args[1] == "both") {
      direction = tcp::kShutdownBoth;
    } else if (args[1] != "write") {
      direction.reset();
    }
  }
  // The checks and the call in one step on the loop.
  const char* refused = node.OnLoop([&]() -> const char* {
    const tcp::SocketView socket = node.Inspect(*sid);
    if (!socket.Conn) return "socket not found\n";
    if (!direction) return "Supported options are <read | write | both>\n";
    if (direction == tcp::kShutdownWrite && socket.WriteClosed) {
      return "error: connection closing[writing]\n";
    }
    if (direction == tcp::kShutdownRead && socket.ReadClosed) {
      return "error: connection closing[reading]\n";
    }
    if (socket.State == SocketState::TimeWait) return "error: connection closing\n";
    tcp::VShutdown(node, socket.Conn, *direction);
    return nullptr;
  });
  if (refused != nullptr) util::Print(refused);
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
  // The checks and the call in one step on the loop.
  const char* refused = node.OnLoop([&]() -> const char* {
    const tcp::SocketView socket = node.Inspect(*sid);
    if (socket.Listener) {
      tcp::CloseListener(node, socket.Listener);
      return nullptr;
    }
    if (!socket.Conn) return "socket not found\n";
    if (socket.WriteClosed && socket.ReadClosed) {
      return "error: connection closing[reading|writing]\n";
    }
    if (socket.State == SocketState::SynSent || socket.State == SocketState::SynReceived) {
      tcp::AbortOpening(node, socket.Conn);
    } else {
      tcp::VCloseConn(node, socket.Conn);
    }
    return nullptr;
  });
  if (refused != nullptr) util::Print(refused);
  return {};
}

}  // namespace shell
