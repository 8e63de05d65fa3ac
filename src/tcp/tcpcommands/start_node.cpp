/*
 * Ties the TCP commands to one node: start-up publishes the stack and node pointers in atomics,
 * then routes packets and socket events to that node. The packet handler reads the node back
 * through Node(), which dereferences it unchecked, so StartNode must have succeeded first.
 */
#include <atomic>

#include "ipstack/ipstack.hpp"
#include "repl/repl.hpp"
#include "tcp/proto/demux.hpp"
#include "tcp/proto/isn_generator.hpp"
#include "tcp/tcpcommands/event_texts.hpp"
#include "tcp/tcpcommands/file_commands.hpp"
#include "tcp/tcpcommands/tcp_commands.hpp"

namespace tcpcommands {

namespace {
std::atomic<ipstack::IPStack*> g_stack{nullptr};
std::atomic<info::NodeInfo*> g_node{nullptr};
}  // namespace

info::NodeInfo& Node() {
  return *g_node.load();
}

util::Result<void> TCPPacketHandler(ipstack::IPPacket& packet) {
  proto::TCPPacketHandler(packet, Node());
  return {};
}

util::Result<void> StartNode(ipstack::IPStack* stack, info::NodeInfo* node) {
  // A clock failure returns here, before either pointer is stored or a handler registered.
  if (util::Result<void> started = proto::StartISNClock(); !started) return started;
  g_stack.store(stack);
  g_node.store(node);
  // The callback keeps the raw pointer, so the node must outlive its own events.
  node->ReportEvent = [node](const tcp::socket::Event& e) { ReportEvent(*node, e); };
  // Registered last, so the first packet already finds g_node set; a null stack skips
  // registration.
  if (stack != nullptr) stack->RegisterHandler(6, TCPPacketHandler);
  return {};
}

void RegisterCommands(repl::Repl& repl) {
  repl.RegisterCommand("ls", ListSocketsCommand, "List sockets");
  repl.RegisterCommand("a", AcceptCommand, "Listen on a port");
  repl.RegisterCommand("c", ConnectCommand, "Connect to a TCP socket");
  repl.RegisterCommand("s", SendCommand, "Send on a socket");
  repl.RegisterCommand("r", RecvCommand, "Receive on a socket");
  repl.RegisterCommand("sf", SendFileCommand, "Send a file");
  repl.RegisterCommand("rf", RecvFileCommand, "Receive a file");
  repl.RegisterCommand("sd", ShutdownCommand, "Shutdown socket");
  repl.RegisterCommand("cl", CloseCommand, "Close socket");
}

}  // namespace tcpcommands
