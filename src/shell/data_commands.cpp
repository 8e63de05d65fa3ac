// s and r.
#include <algorithm>

#include "shell/args.hpp"
#include "shell/tcp_commands.hpp"
#include "tcp/calls.hpp"
#include "util/output.hpp"
#include "util/text.hpp"

namespace shell {

namespace {

void PrintRead(std::size_t count, std::string_view data) {
  util::Print(util::Sprintf("Read %zu bytes: ", count) + std::string(data) + "\n");
}

// A single read returns at most what the receive ring holds.
constexpr std::int64_t kMaxSingleRead = 65535;

void ReadOnce(tcp::NodeInfo& node, const std::shared_ptr<tcp::VTCPConn>& conn,
              std::int64_t numbytes) {
  std::string buf(static_cast<std::size_t>(std::min(numbytes, kMaxSingleRead)), '\0');
  const util::Result<int> n =
      tcp::VRead(node, conn, std::span(reinterpret_cast<std::uint8_t*>(buf.data()), buf.size()));
  if (!n) {
    util::Printf("VRead error: %s\n", n.error().Text().c_str());
    return;
  }
  PrintRead(static_cast<std::size_t>(*n),
            std::string_view(buf.data(), static_cast<std::size_t>(*n)));
}

void ReadExactly(tcp::NodeInfo& node, const std::shared_ptr<tcp::VTCPConn>& conn,
                 std::int64_t numbytes) {
  std::string gathered;
  std::string buf;
  while (static_cast<std::int64_t>(gathered.size()) < numbytes) {
    const std::int64_t want =
        std::min(numbytes - static_cast<std::int64_t>(gathered.size()), kMaxSingleRead);
    buf.resize(static_cast<std::size_t>(want));
    const util::Result<int> n =
        tcp::VRead(node, conn, std::span(reinterpret_cast<std::uint8_t*>(buf.data()), buf.size()));
    if (!n) {
      if (!gathered.empty()) PrintRead(gathered.size(), gathered);
      util::Printf("reading error: %s\n", n.error().Text().c_str());
      return;
    }
    gathered.append(buf.data(), static_cast<std::size_t>(*n));
  }
  PrintRead(gathered.size(), gathered);
}

}  // namespace

util::Result<void> SendCommand(tcp::NodeInfo& node, const Args& args) {
  if (args.size() < 2) {
    util::Print("Usage: s <socket ID> <data>\n");
    return {};
  }
  const util::Result<std::optional<std::uint16_t>> sid = ParseSocketId(args[0]);
  if (!sid) {
    util::Print("<socket ID> must be an integer\n");
    return {};
  }
  const tcp::SocketView socket = node.Inspect(*sid);
  if (!socket.Conn) {
    util::Print("socket not found\n");
    return {};
  }
  if (socket.WriteClosed) {
    util::Print("VWrite error: Cannot send after transport endpoint shutdown\n");
    return {};
  }
  const std::string data = JoinFrom(args, 1);
  const util::Result<int> n =
      tcp::VWrite(node, socket.Conn,
                  std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  if (!n) {
    util::Printf("VWrite error: %s\n", n.error().Text().c_str());
    return {};
  }
  util::Printf("Wrote %d bytes\n", *n);
  return {};
}

util::Result<void> RecvCommand(tcp::NodeInfo& node, const Args& args) {
  if (args.size() < 2) {
    util::Queue("Usage: r <socket ID> <numbytes> [y|n]\n");
    return {};
  }
  const util::Result<std::optional<std::uint16_t>> sid = ParseSocketId(args[0]);
  if (!sid) {
    util::Queue("<socket ID> must be an integer\n");
    return {};
  }
  const util::Result<std::int64_t> numbytes = ParseInt(args[1]);
  if (!numbytes) {
    util::Queue("<numbytes> must be an integer\n");
    return {};
  }
  if (args.size() >= 3 && args[2] != "y" && args[2] != "n") {
    util::Print("invalid option\n");
    return {};
  }
  const tcp::SocketView socket = node.Inspect(*sid);
  if (!socket.Conn) {
    util::Print("socket not found\n");
    return {};
  }
  if (socket.ReadClosed) {
    util::Print("VWrite error: Operation not permitted\n");
    return {};
  }
  if (args.size() >= 3 && args[2] == "y") {
    ReadExactly(node, socket.Conn, *numbytes);
  } else if (*numbytes < 0) {
    util::Print("<numbytes> must not be negative\n");
  } else {
    ReadOnce(node, socket.Conn, *numbytes);
  }
  return {};
}

}  // namespace shell
