#pragma once
// The operator's commands on the IP layer (li, lr, ln, up, down, send) and the printing of
// arriving test packets (IP protocol 0).

#include <string>
#include <vector>

#include "ipstack/ipstack.hpp"
#include "repl/repl.hpp"
#include "util/error.hpp"
#include "util/result.hpp"

namespace commands {

inline constexpr std::uint8_t kTestProtocol = 0;

// Records `stack` for the handlers, appends the six commands to `repl` in their order and
// registers TestPacketHandler for protocol 0. Called once at start-up.
void RegisterCommands(ipstack::IPStack& stack, repl::Repl& repl);

util::Result<void> ListInterfacesCommand(const std::vector<std::string>& args);
util::Result<void> ListRoutesCommand(const std::vector<std::string>& args);
util::Result<void> ListNeighborsCommand(const std::vector<std::string>& args);
util::Result<void> UpCommand(const std::vector<std::string>& args);
util::Result<void> DownCommand(const std::vector<std::string>& args);
util::Result<void> SendCommand(const std::vector<std::string>& args);

// Prints "Received test packet: ..." for every test packet delivered to this node.
util::Result<void> TestPacketHandler(ipstack::IPPacket& packet);

}  // namespace commands
