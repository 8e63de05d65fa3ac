// sf and rf.
#include "shell/file_commands.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "shell/args.hpp"
#include "shell/staged_file.hpp"
#include "tcp/calls.hpp"
#include "tcp/errors.hpp"
#include "tcp/node_info.hpp"
#include "util/logging.hpp"
#include "util/output.hpp"
#include "util/text.hpp"

namespace shell {

using tcp::SocketState;
using tcp::VTCPConn;

namespace {

// Internal chunk sizes: the segments on the wire do not depend on them.
constexpr std::size_t kSendChunk = 64 * 1024;
constexpr std::size_t kRecvChunk = 64 * 1024;
constexpr std::size_t kFileBlock = 4 * kRecvChunk;

// Reads up to out.size() bytes; 0 at the end of the file, -1 (errno set) on failure.
ssize_t ReadSome(int fd, std::span<std::uint8_t> out) {
  ssize_t n;
  do {
    n = ::read(fd, out.data(), out.size());
  } while (n < 0 && errno == EINTR);
  return n;
}

// The duration and rate of a transfer, for the operator who measures with sf and rf: the
// bytes from the first written (or the client connected) to the end of the connection.
void LogTransfer(const char* what, long long bytes, util::Clock::duration took) {
  const double seconds = std::chrono::duration<double>(took).count();
  const double mbps = seconds > 0 ? static_cast<double>(bytes) * 8 / seconds / 1e6 : 0;
  util::slog::Info(what, {{"bytes", std::to_string(bytes)},
                          {"seconds", util::Sprintf("%.3f", seconds)},
                          {"mbit_per_s", util::Sprintf("%.2f", mbps)}});
}

bool Finished(SocketState s) {
  return s == SocketState::TimeWait || s == SocketState::Closed;
}

// Waits until the connection is TIME_WAIT or CLOSED (a state change wakes the wait). Returns
// that state.
SocketState AwaitEnd(tcp::NodeInfo& node, const std::shared_ptr<VTCPConn>& conn) {
  SocketState state = SocketState::Closed;
  node.Await(conn, [&] {
    state = conn->State();
    return Finished(state);
  });
  return state;
}

// Streams the open file into the connection, one read and one write of up to 64 KiB at a
// time. Returns the bytes written, or nothing after printing why the transfer stopped.
std::optional<long long> StreamFile(int fd, const std::string& filename, tcp::NodeInfo& node,
                                    const std::shared_ptr<VTCPConn>& conn) {
  std::vector<std::uint8_t> block(kSendChunk);
  long long total = 0;
  for (;;) {
    const ssize_t n = ReadSome(fd, block);
    if (n == 0) return total;
    if (n < 0) {
      // The peer must not take a cut-off stream for the whole file, nor wait for the rest:
      // the connection is reset.
      util::Printf("Sendfile error: %s after %lld bytes; socket %d reset\n",
                   FileErrorText("read", filename, errno).c_str(), total, conn->SID);
      tcp::ResetConnection(node, conn);
      return std::nullopt;
    }
    // A short write means the connection stopped sending: the next write says why.
    for (std::size_t at = 0; at < static_cast<std::size_t>(n);) {
      const util::Result<int> written =
          tcp::VWrite(node, conn, std::span(block).subspan(at, n - at));
      if (!written) {
        util::Printf("Sendfile error: %s after %lld bytes\n", written.error().Text().c_str(),
                     total);
        return std::nullopt;
      }
      total += *written;
      at += static_cast<std::size_t>(*written);
    }
  }
}

// Whether the stream ended with the peer's FIN, every byte before it taken: only then is it
// the whole file.
bool PeerFinished(tcp::NodeInfo& node, const std::shared_ptr<VTCPConn>& conn) {
  return node.OnLoop([&] { return conn->M.PeerFinished(); });
}

// Stores the connection's stream in the file, chunk by chunk as it arrives, under a temporary
// name that becomes the file's only once the peer closed with its FIN; any other end of the
// connection (a local close, a reset, a sender that gave up or went silent) leaves the target
// as it was. When the file cannot be created or
// written the stream is still read to its end, so that the sender finishes and both sides
// close as usual; the failure is reported after the byte count.
void ReceiveInto(const std::string& filename, tcp::NodeInfo& node,
                 const std::shared_ptr<VTCPConn>& conn) {
  util::Result<std::unique_ptr<StagedFile>> created = StagedFile::Create(filename);
  std::unique_ptr<StagedFile> file = created ? std::move(*created) : nullptr;
  // The file's first failure; after it the stream is only read.
  std::optional<util::Error> file_err;
  if (!created) file_err = created.error();
  const util::Clock::time_point start = node.Loop->Now();
  // Reads of up to 64 KiB gather in a block that goes to the file in one write.
  std::vector<std::uint8_t> block(kFileBlock);
  std::size_t filled = 0;
  std::size_t total = 0;
  auto flush = [&] {
    if (!file_err && filled != 0) {
      if (auto written = file->Write({block.data(), filled}); !written) file_err = written.error();
    }
    if (file_err) file.reset();  // frees the disk space at once
    filled = 0;
  };
  for (;;) {
    const util::Result<int> n =
        tcp::VRead(node, conn, std::span(block).subspan(filled, kRecvChunk));
    if (!n && n.error() == tcp::ErrEOF && PeerFinished(node, conn)) break;
    if (!n) {
      // Not the whole file: gone before the error is told, so nothing is seen of it after.
      file.reset();
      const util::Error& why = n.error() == tcp::ErrEOF ? tcp::ErrConnectionClosed : n.error();
      util::Print("Recvfile error: " + why.Text() + "\n");
      return;
    }
    total += static_cast<std::size_t>(*n);
    filled += static_cast<std::size_t>(*n);
    if (block.size() - filled < kRecvChunk) flush();
  }
  flush();
  util::slog::Info("connection closed, ending recvfile");
  LogTransfer("recvfile: transfer done", static_cast<long long>(total), node.Loop->Now() - start);
  util::Printf("recvfile done:  read %zu bytes total\n", total);
  if (!file_err) {
    if (auto committed = file->Commit(); !committed) file_err = committed.error();
  }
  if (file_err) util::Print("Recvfile error: " + file_err->Text() + "\n");
}

}  // namespace

util::Result<void> SendFileCommand(tcp::NodeInfo& node, const Args& args) {
  if (args.size() < 3) {
    util::Print("Usage: sf <filename> <ip> <port>\n");
    return {};
  }
  if (!util::Addr::Parse(args[1])) {
    util::Print("<ip> must be an IP address in dotted quad notation\n");
    return {};
  }
  const util::Result<std::uint16_t> port = ParseUint16(args[2]);
  if (!port) {
    util::Print("<port> must be a 16-bit unsigned integer\n");
    return {};
  }
  std::string cc = args.size() >= 4 ? args[3] : "";
  std::thread(DoSendFile, args[0], args[1], *port, std::ref(node), std::move(cc)).detach();
  return {};
}

util::Result<void> RecvFileCommand(tcp::NodeInfo& node, const Args& args) {
  if (args.size() != 2) {
    util::Print("Usage: rf <filename> <port>\n");
    return {};
  }
  const util::Result<std::uint16_t> port = ParseUint16(args[1]);
  if (!port) {
    util::Print("Port must be a 16-bit unsigned integer\n");
    return {};
  }
  std::thread(DoRecvFile, args[0], *port, std::ref(node)).detach();
  return {};
}

void DoSendFile(std::string filename, std::string address, std::uint16_t port, tcp::NodeInfo& node,
                std::string cc_algo) {
  // A file that cannot be read opens no connection: the peer would wait for data that never
  // comes.
  const int fd = ::open(filename.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    util::Printf("unable to read file: %s\n", FileErrorText("open", filename, errno).c_str());
    return;
  }
  // Without a word the node's defaults hold; "reno", "newreno" and "cubic" open in the standard
  // profile; any other word the node does not know means no congestion control.
  std::optional<tcp::Profile> profile;
  std::optional<tcp::CongestionControl> cc;
  if (!cc_algo.empty()) {
    const tcp::AlgorithmChoice choice = tcp::AlgorithmFromName(cc_algo);
    cc = choice.Cc;
    if (choice.NeedsStandard) profile = tcp::Profile::Standard;
  }
  const util::Result<std::uint16_t> sid = tcp::VConnect(address, port, node, profile, cc);
  if (!sid) {
    util::Print("Sendfile error: " + sid.error().Text() + "\n");
    ::close(fd);
    return;
  }
  // Kept for the whole transfer: the record stays usable after the table refresh removed it.
  std::shared_ptr<VTCPConn> conn = node.Inspect(*sid).Conn;
  if (!conn) {
    util::Print("Sendfile error: " + tcp::ErrConnectionClosed.Text() + "\n");
    ::close(fd);
    return;
  }
  const util::Clock::time_point start = node.Loop->Now();
  const std::optional<long long> total = StreamFile(fd, filename, node, conn);
  if (total) {
    util::Printf("Sent %lld total bytes\n", *total);
    tcp::VCloseConn(node, conn);
    const SocketState end = AwaitEnd(node, conn);
    LogTransfer("sendfile: transfer done", *total, node.Loop->Now() - start);
    util::slog::Info(
        util::Sprintf("Socket reached state %s, exiting sendfile thread\n", tcp::StateName(end)));
  }
  ::close(fd);
}

void DoRecvFile(std::string filename, std::uint16_t port, tcp::NodeInfo& node) {
  const auto listener = tcp::VListen(port, node);
  if (!listener) {
    util::Print("Recvfile error: " + listener.error().Text() + "\n");
    return;
  }
  util::slog::Info("recvfile: listening for connections...");
  const auto conn = tcp::VAccept(node, *listener);
  if (!conn) {
    // Closed by the operator (then already gone from the tables), or the client's handshake
    // never completed.
    util::Print("Recvfile error: " + conn.error().Text() + "\n");
    tcp::CloseListener(node, *listener);
    return;
  }
  // One client is served: later ones are refused, as where nothing listens, and those that
  // came meanwhile are ended rather than left established and unserved.
  tcp::StopAdmitting(node, *listener);
  // A sender that vanishes without a word must not keep the receive waiting for ever.
  node.Drive(*conn, [](tcp::Machine& m, util::Clock::time_point now, tcp::Outbox&) {
    m.SetKeepAlive(true, now);
  });
  util::Print("recvfile: client connected!\n");

  ReceiveInto(filename, node, *conn);
  tcp::VCloseConn(node, *conn);
  tcp::CloseListener(node, *listener);
}

}  // namespace shell
