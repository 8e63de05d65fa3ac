// ls, a and c.
#include <thread>

#include "shell/args.hpp"
#include "shell/tcp_commands.hpp"
#include "tcp/open_calls.hpp"
#include "util/logging.hpp"
#include "util/output.hpp"
#include "util/text.hpp"

namespace shell {

util::Result<void> ListSocketsCommand(tcp::NodeInfo& node, const Args& /*args*/) {
  util::Print(node.PrintSocketTable());
  return {};
}

util::Result<void> AcceptCommand(tcp::NodeInfo& node, const Args& args) {
  if (args.size() != 1) {
    util::Queue("format should be: a <port>\n");
    return {};
  }
  const util::Result<std::uint16_t> port = ParseId(args[0]);
  if (!port) {
    util::Queue("<port> has to be an integer\n");
    return {};
  }
  const auto listener = tcp::VListen(*port, node);
  if (!listener) {
    util::Printf("VAccept error: %s\n", listener.error().Text().c_str());
    return {};
  }
  util::slog::Info(util::Sprintf("VAccept: accepting connections on port %lld\n",
                                 static_cast<long long>(*port)));
  std::thread(tcp::AcceptAllConnections, *listener).detach();
  util::Printf("Created listen socket with ID %d\n", (*listener)->SID);
  return {};
}

util::Result<void> ConnectCommand(tcp::NodeInfo& node, const Args& args) {
  if (args.size() != 2) {
    util::Queue("Usage: c <ip> <port>\n");
    return {};
  }
  if (!util::Addr::Parse(args[0])) {
    util::Queue("<vip> must be an IPv4 address (eg. 1.2.3.4)\n");
    return {};
  }
  const util::Result<std::uint16_t> port = ParseUint16(args[1]);
  if (!port) {
    util::Queue("<port> must be a 16-bit unsigned integer\n");
    return {};
  }
  const util::Result<std::uint16_t> sid = tcp::VConnect(args[0], *port, node);
  if (!sid) {
    util::Print("VConnect error: " + sid.error().Text() + "\n");
    return {};
  }
  util::Printf("Created new socket with ID %d\n", *sid);
  return {};
}

}  // namespace shell
