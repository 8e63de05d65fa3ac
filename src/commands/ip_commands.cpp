#include "commands/ip_commands.hpp"

#include <cstdint>
#include <string>

#include "ipstack/interface.hpp"
#include "ipv4header/ipv4header.hpp"
#include "util/output.hpp"
#include "util/strfmt.hpp"
#include "util/text.hpp"

namespace commands {

namespace {

// Set once by RegisterCommands, before any command can run.
ipstack::IPStack* g_stack = nullptr;

const util::Error kInvalidSyntax("Invalid syntax");

constexpr std::size_t kMaxTestPayload =
    ipstack::kMaxDatagram - static_cast<std::size_t>(ipv4header::HeaderLen);

}  // namespace

void RegisterCommands(ipstack::IPStack& stack, repl::Repl& repl) {
  g_stack = &stack;
  repl.RegisterCommand("li", ListInterfacesCommand, "List interfaces");
  repl.RegisterCommand("lr", ListRoutesCommand, "List routes");
  repl.RegisterCommand("ln", ListNeighborsCommand, "List available neighbors");
  repl.RegisterCommand("up", UpCommand, "Enable an interface");
  repl.RegisterCommand("down", DownCommand, "Disable an interface");
  repl.RegisterCommand("send", SendCommand, "Send test packet");
  stack.RegisterHandler(kTestProtocol, TestPacketHandler);
}

util::Result<void> ListInterfacesCommand(const std::vector<std::string>&) {
  g_stack->PrintInterfaces();
  return {};
}

util::Result<void> ListRoutesCommand(const std::vector<std::string>&) {
  g_stack->PrintRoutes();
  return {};
}

util::Result<void> ListNeighborsCommand(const std::vector<std::string>&) {
  g_stack->PrintNeighbors();
  return {};
}

util::Result<void> UpCommand(const std::vector<std::string>& args) {
  if (args.empty()) {
    util::Print("Usage:  up <interface name>\n");
    return util::Unexpected(kInvalidSyntax);
  }
  return g_stack->EnableInterface(args[0]);
}

util::Result<void> DownCommand(const std::vector<std::string>& args) {
  if (args.empty()) {
    util::Print("Usage:  down <interface name>\n");
    return util::Unexpected(kInvalidSyntax);
  }
  return g_stack->DisableInterface(args[0]);
}

util::Result<void> SendCommand(const std::vector<std::string>& args) {
  if (args.size() < 2) {
    util::Print("Usage:  send <dest ip> <message>\n");
    return util::Unexpected(util::Error(""));
  }
  const util::Result<util::Addr> dest = util::Addr::Parse(args[0]);
  if (!dest) {
    util::Print("Invalid address:  " + args[0] + "\n");
    return util::Unexpected(dest.error());
  }
  // The loop splits at every blank, so joining with one blank restores the typed message.
  std::string message = args[1];
  for (std::size_t i = 2; i < args.size(); ++i) message += " " + args[i];
  // A link carries one datagram per packet and reads no more than kMaxDatagram of it: a longer
  // packet would arrive cut short.
  if (message.size() > kMaxTestPayload) {
    util::Printf(
        "Error during send:   message of %zu bytes too long for one packet (at most %zu)\n",
        message.size(), kMaxTestPayload);
    return {};
  }

  const util::Result<int> sent = g_stack->Send(
      *dest, kTestProtocol,
      std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
  util::Printf("Sent %d bytes\n", sent.value_or(0));
  if (!sent) util::Print("Error during send:   " + sent.error().Text() + "\n");
  return {};
}

util::Result<void> TestPacketHandler(ipstack::IPPacket& packet) {
  const ipv4header::IPv4Header& h = packet.Header;
  // The payload goes out byte for byte (a %s would stop at a zero byte).
  std::string line = util::Sprintf("Received test packet: Src: %s, Dst: %s, TTL:  %d, Data:  ",
                                   h.Src.String().c_str(), h.Dst.String().c_str(), h.TTL);
  // Control characters are shown escaped: a peer's bytes never drive the operator's terminal.
  line += util::EscapeControls(std::string_view(
      reinterpret_cast<const char*>(packet.Payload.data()), packet.Payload.size()));
  line += '\n';
  util::Print(line);
  return {};
}

}  // namespace commands
