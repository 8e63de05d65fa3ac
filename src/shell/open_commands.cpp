// ls, a and c.
#include <functional>
#include <thread>

#include "shell/args.hpp"
#include "shell/tcp_commands.hpp"
#include "tcp/calls.hpp"
#include "tcp/errors.hpp"
#include "tcp/state.hpp"
#include "util/logging.hpp"
#include "util/output.hpp"
#include "util/text.hpp"

namespace shell {

namespace {
// The widths repeat those of the heading in SocketListing, so a change to one needs the same
// change to the other.
constexpr const char* kSocketRowFormat = "%3d %10s %5d %10s %5d %12s\n";

// The task of a listener the shell opened: takes the clients whose handshakes ended, in the
// order they ended, until the listener is closed, printing a line per accepted client.
void AcceptAll(tcp::NodeInfo& node, const std::shared_ptr<tcp::VTCPListener>& listener) {
  for (;;) {
    // The outer loop asks again whenever one range of results runs out. ErrConnectionClosed is the
    // one way out of the function; after another error it logs and goes on accepting.
    for (const util::Result<std::shared_ptr<tcp::VTCPConn>>& conn :
         tcp::VAcceptEach(node, listener)) {
      if (conn) {
        util::Printf("New connection on socket %d => created new socket %d\n", listener->SID,
                     (*conn)->SID);
      } else if (conn.error() == tcp::ErrConnectionClosed) {
        return;
      } else {
        // A SYN flood's half-open connections give up by the thousand.
        util::slog::LogKind(util::kLevelWarn, "VAccept error",
                            "VAccept error: " + conn.error().Text());
      }
    }
  }
}

}  // namespace

std::string SocketListing(const std::vector<tcp::SocketRow>& rows) {
  std::string out = util::Sprintf("%3s %10s %5s %10s %5s %12s\n", "SID", "LAddr", "LPort", "RAddr",
                                  "RPort", "Status");
  for (const tcp::SocketRow& r : rows) {
    // A listening row shows LISTEN whatever its State holds; the others show the name of their TCP
    // state.
    out += util::Sprintf(kSocketRowFormat, r.SID, r.LocalAddr.String().c_str(), r.LocalPort,
                         r.RemoteAddr.String().c_str(), r.RemotePort,
                         r.Listening ? "LISTEN" : tcp::StateName(r.State));
  }
  return out;
}

util::Result<void> ListSocketsCommand(tcp::NodeInfo& node, const Args& /*args*/) {
  util::Print(SocketListing(node.SocketRows()));
  return {};
}

// Wrong arguments and a failed listen are printed here, and the command still returns success, so
// the caller has nothing left to report.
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
  // The task holds its own share of the listener but only a reference to the node, so the node has
  // to outlive it. Being detached, it is not joined: closing the listener is what ends it.
  std::thread(AcceptAll, std::ref(node), *listener).detach();
  util::Printf("Created listen socket with ID %d\n", (*listener)->SID);
  return {};
}

util::Result<void> ConnectCommand(tcp::NodeInfo& node, const Args& args) {
  if (args.size() != 2) {
    util::Queue("Usage: c <ip> <port>\n");
    return {};
  }
  // The parsed address serves only as a check, made before the port is looked at; VConnect gets
  // the text as it was typed.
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
