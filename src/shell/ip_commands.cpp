/*
 * Puts the operator's commands on top of an IP stack: registration binds each command function to
 * one stack and hands it to the command loop, which later calls it with the split arguments. The
 * listing commands take rows from the stack, format them with a function that has no side effects
 * and print the text. The others check their arguments before they touch the stack. Arriving test
 * packets take the opposite path, from the stack to a handler that prints them.
 */
#include "shell/ip_commands.hpp"

#include <cstdint>
#include <string>

#include "ip/interface.hpp"
#include "util/output.hpp"
#include "util/text.hpp"
#include "wire/ipv4_header.hpp"

namespace shell {

namespace {

const util::Error ErrInvalidSyntax("Invalid syntax");

// The limit counts the header as kIpv4HeaderLen bytes, so payload and header together just fill
// kMaxDatagram.
constexpr std::size_t kMaxTestPayload =
    ip::kMaxDatagram - static_cast<std::size_t>(wire::kIpv4HeaderLen);

}  // namespace

void RegisterIPCommands(ip::IPStack& stack, Repl& repl) {
  using Command = util::Result<void> (*)(ip::IPStack&, const std::vector<std::string>&);
  // The returned closure keeps a reference to the stack and a copy of the function pointer, so the
  // stack must outlive every use of the registered commands.
  const auto bind = [&stack](Command command) {
    return [&stack, command](const std::vector<std::string>& args) { return command(stack, args); };
  };
  repl.RegisterCommand("li", bind(ListInterfacesCommand), "List interfaces");
  repl.RegisterCommand("lr", bind(ListRoutesCommand), "List routes");
  repl.RegisterCommand("ln", bind(ListNeighborsCommand), "List available neighbors");
  repl.RegisterCommand("up", bind(UpCommand), "Enable an interface");
  repl.RegisterCommand("down", bind(DownCommand), "Disable an interface");
  repl.RegisterCommand("send", bind(SendTestCommand), "Send test packet");
  stack.RegisterHandler(kTestProtocol, TestPacketHandler);
}

std::string InterfaceListing(const std::vector<ip::InterfaceRow>& rows) {
  std::string text = util::Sprintf("%4s %12s %4s\n", "Name", "Addr/Prefix", "State");
  for (const ip::InterfaceRow& row : rows) {
    const std::string addr = row.Addr.String() + "/" + std::to_string(row.PrefixBits);
    text += util::Sprintf("%4s %12s %4s\n", row.Name.c_str(), addr.c_str(), row.Up ? "up" : "down");
  }
  return text;
}

std::string NeighborListing(const std::vector<ip::NeighborRow>& rows) {
  std::string text = util::Sprintf("%4s %12s %16s\n", "Iface", "VIP", "UDPAddr");
  for (const ip::NeighborRow& row : rows) {
    text += util::Sprintf("%4s %12s %16s\n", row.Interface.c_str(), row.Vip.String().c_str(),
                          row.Udp.String().c_str());
  }
  return text;
}

std::string RouteListing(const std::vector<ip::RouteRow>& rows) {
  std::string text = util::Sprintf("%1s %12s %10s %4s\n", "T", "Prefix", "Next hop", "Cost");
  for (const ip::RouteRow& row : rows) {
    // A row that names an interface shows that instead of its next hop, for example "LOCAL:if0";
    // only a row with an empty interface name shows the address.
    const std::string next_hop =
        row.Interface.empty() ? row.NextHop.String() : "LOCAL:" + row.Interface;
    text += util::Sprintf("%1s %12s %10s %4u\n", ip::RouteTypeString(row.Type),
                          row.Prefix.String().c_str(), next_hop.c_str(),
                          static_cast<unsigned>(row.Cost));
  }
  return text;
}

util::Result<void> ListInterfacesCommand(ip::IPStack& stack, const std::vector<std::string>&) {
  util::Print(InterfaceListing(stack.InterfaceRows()));
  return {};
}

util::Result<void> ListRoutesCommand(ip::IPStack& stack, const std::vector<std::string>&) {
  util::Print(RouteListing(stack.RouteRows()));
  return {};
}

util::Result<void> ListNeighborsCommand(ip::IPStack& stack, const std::vector<std::string>&) {
  util::Print(NeighborListing(stack.NeighborRows()));
  return {};
}

// Only the first argument is used and further ones are ignored. An error from the stack goes back
// to the caller unprinted.
util::Result<void> UpCommand(ip::IPStack& stack, const std::vector<std::string>& args) {
  if (args.empty()) {
    util::Print("Usage:  up <interface name>\n");
    return util::Unexpected(ErrInvalidSyntax);
  }
  return stack.EnableInterface(args[0]);
}

util::Result<void> DownCommand(ip::IPStack& stack, const std::vector<std::string>& args) {
  if (args.empty()) {
    util::Print("Usage:  down <interface name>\n");
    return util::Unexpected(ErrInvalidSyntax);
  }
  return stack.DisableInterface(args[0]);
}

// A missing argument or a bad address returns an error, but an oversized message or a failed send
// is only printed and still returns success, so callers can't learn from the result whether the
// packet left.
util::Result<void> SendTestCommand(ip::IPStack& stack, const std::vector<std::string>& args) {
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
  // Two blanks in a row arrive as an empty argument: "a", "" and "b" become "a  b" again, with
  // both blanks kept.
  for (std::size_t i = 2; i < args.size(); ++i) message += " " + args[i];
  // A link carries one datagram per packet and reads no more than kMaxDatagram of it: a longer
  // packet would arrive cut short.
  if (message.size() > kMaxTestPayload) {
    util::Printf(
        "Sent 0 bytes\n"
        "Error during send:   message of %zu bytes too long for one packet (at most %zu)\n",
        message.size(), kMaxTestPayload);
    return {};
  }

  const util::Result<int> sent =
      stack.Send(*dest, kTestProtocol,
                 std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
  // A failed send holds no count, so it reports 0 bytes before its error line.
  util::Printf("Sent %d bytes\n", sent.value_or(0));
  if (!sent) util::Print("Error during send:   " + sent.error().Text() + "\n");
  return {};
}

util::Result<void> TestPacketHandler(ip::IPPacket& packet) {
  const wire::IPv4Header& h = packet.Header;
  // The payload goes out byte for byte (a %s would stop at a zero byte).
  std::string line = util::Sprintf("Received test packet: Src: %s, Dst: %s, TTL:  %d, Data:  ",
                                   h.Src.String().c_str(), h.Dst.String().c_str(), h.TTL);
  // Control characters are shown escaped: a peer's bytes never drive the operator's terminal.
  line += util::EscapeControls(std::string_view(
      reinterpret_cast<const char*>(packet.Payload.data()), packet.Payload.size()));
  line += '\n';
  // The line is built whole and printed in one call, with the newline added after escaping so that
  // it stays a real line end.
  util::Print(line);
  return {};
}

}  // namespace shell
