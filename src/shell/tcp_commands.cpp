/*
 * Ties the socket commands to one node and routes that node's connection events to the output,
 * through closures that hold references rather than copies.
 */
#include "shell/tcp_commands.hpp"

#include "shell/event_texts.hpp"
#include "shell/file_commands.hpp"
#include "shell/repl.hpp"

namespace shell {

void RegisterTCPCommands(Repl& repl, tcp::NodeInfo& node) {
  // Turns a command taking node and arguments into one taking arguments only. The node is captured
  // by reference, so it must outlive the commands held by the Repl.
  const auto bind = [&node](util::Result<void> (*command)(tcp::NodeInfo&, const Args&)) {
    return [&node, command](const Args& args) { return command(node, args); };
  };
  repl.RegisterCommand("ls", bind(ListSocketsCommand), "List sockets");
  repl.RegisterCommand("a", bind(AcceptCommand), "Listen on a port");
  repl.RegisterCommand("c", bind(ConnectCommand), "Connect to a TCP socket");
  repl.RegisterCommand("s", bind(SendCommand), "Send on a socket");
  repl.RegisterCommand("r", bind(RecvCommand), "Receive on a socket");
  repl.RegisterCommand("sf", bind(SendFileCommand), "Send a file");
  repl.RegisterCommand("rf", bind(RecvFileCommand), "Receive a file");
  repl.RegisterCommand("sd", bind(ShutdownCommand), "Shutdown socket");
  repl.RegisterCommand("cl", bind(CloseCommand), "Close socket");
}

// Assigning ReportEvent replaces any handler set before, and `out` must outlive its use by the
// node.
void PrintEvents(tcp::NodeInfo& node, util::Output& out) {
  node.ReportEvent = [&out](const tcp::Event& e) { ReportEvent(out, e); };
}

}  // namespace shell
