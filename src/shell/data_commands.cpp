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

// The checks of r and s, made on the loop with the call.
const char* RefuseRead(const tcp::SocketView& socket) {
  if (!socket.Conn) return "socket not found\n";
  if (socket.ReadClosed) return "VWrite error: Operation not permitted\n";
  return nullptr;
}

const char* RefuseWrite(const tcp::SocketView& socket) {
  if (!socket.Conn) return "socket not found\n";
  if (socket.WriteClosed) return "VWrite error: Cannot send after transport endpoint shutdown\n";
  return nullptr;
}

std::span<std::uint8_t> Bytes(std::string& buf) {
  return std::span(reinterpret_cast<std::uint8_t*>(buf.data()), buf.size());
}

void ReadOnce(tcp::NodeInfo& node, std::optional<std::uint16_t> sid, std::int64_t numbytes) {
  std::string buf(static_cast<std::size_t>(std::min(numbytes, kMaxSingleRead)), '\0');
  const tcp::Checked<util::Result<int>> read = tcp::VRead(node, sid, RefuseRead, Bytes(buf));
  if (read.Refused != nullptr) {
    util::Print(read.Refused);
    return;
  }
  const util::Result<int>& n = read.Result;
  if (!n) {
    util::Printf("VRead error: %s\n", n.error().Text().c_str());
    return;
  }
  PrintRead(static_cast<std::size_t>(*n),
            std::string_view(buf.data(), static_cast<std::size_t>(*n)));
}

// The first read makes the command's checks; the rest go on with the connection it found.
void ReadExactly(tcp::NodeInfo& node, std::optional<std::uint16_t> sid, std::int64_t numbytes) {
  std::string gathered;
  std::string buf;
  std::shared_ptr<tcp::VTCPConn> conn;
  while (static_cast<std::int64_t>(gathered.size()) < numbytes) {
    const std::int64_t want =
        std::min(numbytes - static_cast<std::int64_t>(gathered.size()), kMaxSingleRead);
    buf.resize(static_cast<std::size_t>(want));
    util::Result<int> n = 0;
    if (conn) {
      n = tcp::VRead(node, conn, Bytes(buf));
    } else {
      tcp::Checked<util::Result<int>> read = tcp::VRead(node, sid, RefuseRead, Bytes(buf));
      if (read.Refused != nullptr) {
        util::Print(read.Refused);
        return;
      }
      conn = std::move(read.Conn);
      n = std::move(read.Result);
    }
    if (!n) {
      if (!gathered.empty()) PrintRead(gathered.size(), gathered);
      util::Printf("reading error: %s\n", n.error().Text().c_str());
      return;
    }
    gathered.append(buf.data(), static_cast<std::size_t>(*n));
  }
  if (!conn) {
    // Nothing to read: the checks alone.
    if (const char* refused = RefuseRead(node.Inspect(sid))) {
      util::Print(refused);
      return;
    }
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
  const std::string data = JoinFrom(args, 1);
  const tcp::Checked<util::Result<int>> written =
      tcp::VWrite(node, *sid, RefuseWrite,
                  std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  if (written.Refused != nullptr) {
    util::Print(written.Refused);
    return {};
  }
  const util::Result<int>& n = written.Result;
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
  if (args.size() >= 3 && args[2] == "y") {
    ReadExactly(node, *sid, *numbytes);
  } else if (*numbytes < 0) {
    if (const char* refused = RefuseRead(node.Inspect(*sid))) {
      util::Print(refused);
    } else {
      util::Print("<numbytes> must not be negative\n");
    }
  } else {
    ReadOnce(node, *sid, *numbytes);
  }
  return {};
}

}  // namespace shell
