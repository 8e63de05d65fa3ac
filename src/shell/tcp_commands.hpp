#pragma once
// The shell's socket commands.

#include <string>
#include <vector>

#include "tcp/node_info.hpp"
#include "util/result.hpp"

namespace shell {

class Repl;

using Args = std::vector<std::string>;

// Appends ls, a, c, s, r, sf, rf, sd and cl to `repl`, each working on `node`.
void RegisterTCPCommands(Repl& repl, info::NodeInfo& node);

// Has the texts of what the node's connections report printed (EventText).
void PrintEvents(info::NodeInfo& node);

util::Result<void> ListSocketsCommand(info::NodeInfo& node, const Args& args);
util::Result<void> AcceptCommand(info::NodeInfo& node, const Args& args);
util::Result<void> ConnectCommand(info::NodeInfo& node, const Args& args);
util::Result<void> SendCommand(info::NodeInfo& node, const Args& args);
util::Result<void> RecvCommand(info::NodeInfo& node, const Args& args);
util::Result<void> ShutdownCommand(info::NodeInfo& node, const Args& args);
util::Result<void> CloseCommand(info::NodeInfo& node, const Args& args);

}  // namespace shell
