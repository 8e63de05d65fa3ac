#pragma once
// The shell's socket commands.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tcp/node_info.hpp"
#include "util/output.hpp"
#include "util/result.hpp"

namespace shell {

class Repl;

using Args = std::vector<std::string>;

// Appends ls, a, c, s, r, sf, rf, sd and cl to `repl`, each working on `node`.
void RegisterTCPCommands(Repl& repl, tcp::NodeInfo& node);

// Has the texts of what the node's connections report queued on `out` (EventText).
void PrintEvents(tcp::NodeInfo& node, util::Output& out);

// The socket listing: a header line, then one line per listener and connection as the rows
// come (in ascending SID order).
std::string SocketListing(const std::vector<tcp::SocketRow>& rows);

util::Result<void> ListSocketsCommand(tcp::NodeInfo& node, const Args& args);
util::Result<void> AcceptCommand(tcp::NodeInfo& node, const Args& args);
util::Result<void> ConnectCommand(tcp::NodeInfo& node, const Args& args);
util::Result<void> SendCommand(tcp::NodeInfo& node, const Args& args);
util::Result<void> RecvCommand(tcp::NodeInfo& node, const Args& args);
util::Result<void> ShutdownCommand(tcp::NodeInfo& node, const Args& args);
util::Result<void> CloseCommand(tcp::NodeInfo& node, const Args& args);

}  // namespace shell
