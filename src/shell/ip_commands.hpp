#pragma once
// The operator's commands on the IP layer (li, lr, ln, up, down, send) and the printing of
// arriving test packets (IP protocol 0).

#include <string>
#include <vector>

#include "ip/stack.hpp"
#include "shell/repl.hpp"
#include "util/error.hpp"
#include "util/result.hpp"

namespace shell {

inline constexpr std::uint8_t kTestProtocol = 0;

// Appends the six commands, each working on `stack`, to `repl` in their order and registers
// TestPacketHandler for protocol 0. Called once at start-up.
void RegisterIPCommands(ip::IPStack& stack, Repl& repl);

util::Result<void> ListInterfacesCommand(ip::IPStack& stack, const std::vector<std::string>& args);
util::Result<void> ListRoutesCommand(ip::IPStack& stack, const std::vector<std::string>& args);
util::Result<void> ListNeighborsCommand(ip::IPStack& stack, const std::vector<std::string>& args);
util::Result<void> UpCommand(ip::IPStack& stack, const std::vector<std::string>& args);
util::Result<void> DownCommand(ip::IPStack& stack, const std::vector<std::string>& args);
util::Result<void> SendTestCommand(ip::IPStack& stack, const std::vector<std::string>& args);

// The listings of li, ln and lr: a header line, then one line per row.
std::string InterfaceListing(const std::vector<ip::InterfaceRow>& rows);
std::string NeighborListing(const std::vector<ip::NeighborRow>& rows);
std::string RouteListing(const std::vector<ip::RouteRow>& rows);

// Prints "Received test packet: ..." for every test packet delivered to this node.
util::Result<void> TestPacketHandler(ip::IPPacket& packet);

}  // namespace shell
