#pragma once
// The TCP node's start-up and the shell's socket commands.

#include <string>
#include <vector>

#include "ipstack/ip.hpp"
#include "tcp/info/info.hpp"
#include "util/result.hpp"

namespace ipstack {
class IPStack;
}  // namespace ipstack

namespace repl {
class Repl;
}

namespace tcpcommands {

// Records the IP layer and the node context for the handlers, registers the protocol-6
// handler, starts the sequence-number clock and the table refresh. Fails when the clock's
// secret cannot be drawn (proto::ISNError).
util::Result<void> StartNode(ipstack::IPStack* stack, info::NodeInfo* node);

// The node context recorded by StartNode.
info::NodeInfo& Node();

// The IP layer's handler for protocol 6.
util::Result<void> TCPPacketHandler(ipstack::IPPacket& packet);

// Registers ls, a, c, s, r, sf, rf, sd and cl.
void RegisterCommands(repl::Repl& repl);

using Args = std::vector<std::string>;
util::Result<void> ListSocketsCommand(const Args& args);
util::Result<void> AcceptCommand(const Args& args);
util::Result<void> ConnectCommand(const Args& args);
util::Result<void> SendCommand(const Args& args);
util::Result<void> RecvCommand(const Args& args);
util::Result<void> ShutdownCommand(const Args& args);
util::Result<void> CloseCommand(const Args& args);

}  // namespace tcpcommands
