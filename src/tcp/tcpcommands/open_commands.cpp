// ls, a and c.
#include <thread>

#include "tcp/proto/open_calls.hpp"
#include "tcp/tcpcommands/args.hpp"
#include "tcp/tcpcommands/tcp_commands.hpp"
#include "util/logging.hpp"
#include "util/output.hpp"
#include "util/strfmt.hpp"

namespace tcpcommands {

namespace {
// Hands the text to the node's print channel instead of writing it out here.
void queue(const char* text) {
  Node().PrintChan.Send(text);
}
}  // namespace

// Ignores its arguments, so extra words do not stop the listing.
util::Error ListSocketsCommand(const Args& /*args*/) {
  util::Print(Node().PrintSocketTable());
  return {};
}

util::Error AcceptCommand(const Args& args) {
  if (args.size() != 1) {
    queue("format should be: a <port>\n");
    // Bad input is reported to the user as text, and the command itself still returns an
    // error-free result; the failures further down do the same.
    return {};
  }
  const std::optional<std::int64_t> port = ParseInt(args[0]);
  if (!port) {
    queue("<port> has to be an integer\n");
    return {};
  }
  info::NodeInfo& node = Node();
  auto [listener, err] = proto::VListen(static_cast<std::uint16_t>(*port), node);
  if (err) {
    util::Printf("VAccept error: %s\n", err.Text().c_str());
    return {};
  }
  util::slog::Info(util::Sprintf("VAccept: accepting connections on port %lld\n",
                                 static_cast<long long>(*port)));
  // The accept loop runs on a detached thread, so the command returns at once and nothing joins it
  // later. std::thread copies its arguments, which leaves listener usable for the message below.
  std::thread(proto::AcceptAllConnections, listener).detach();
  util::Printf("Created listen socket with ID %d\n", listener->SID);
  return {};
}

util::Error ConnectCommand(const Args& args) {
  if (args.size() != 2) {
    queue("Usage: c <ip> <port>\n");
    return {};
  }
  // Parsing serves only as a check: the result is dropped and VConnect receives the original text.
  if (!util::Addr::Parse(args[0])) {
    queue("<vip> must be an IPv4 address (eg. 1.2.3.4)\n");
    return {};
  }
  // Unlike the integer parse in AcceptCommand, this one yields a 16-bit value, so the port goes to
  // VConnect without a cast.
  const std::optional<std::uint16_t> port = ParseUint16(args[1]);
  if (!port) {
    queue("<port> must be a 16-bit unsigned integer\n");
    return {};
  }
  auto [sid, err] = proto::VConnect(args[0], *port, Node());
  if (err) {
    util::Print("VConnect error: " + err.Text() + "\n");
    return {};
  }
  util::Printf("Created new socket with ID %d\n", sid);
  return {};
}

}  // namespace tcpcommands
