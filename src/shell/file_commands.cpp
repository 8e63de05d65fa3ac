// sf and rf.
#include "shell/file_commands.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "shell/args.hpp"
#include "shell/staged_file.hpp"
#include "tcp/calls.hpp"
#include "tcp/errors.hpp"
#include "tcp/node_info.hpp"
#include "util/handoff.hpp"
#include "util/logging.hpp"
#include "util/output.hpp"
#include "util/text.hpp"

namespace shell {

using tcp::SocketState;
using tcp::VTCPConn;

namespace {

// The blocks the send passes from its thread to the loop: while the loop sends some, the thread
// reads the others from the disk. The segments on the wire do not depend on their size. The
// thread is woken for kWakeBlocks at a time, not for each block.
constexpr std::size_t kFileBlock = 64 * 1024;
constexpr unsigned kFileBlocks = 8;
constexpr unsigned kWakeBlocks = 4;
// The blocks the receive passes from the loop to its thread, each one write to the file: the
// loop fills one while the thread writes the other. A block holds several windows of the
// classic profile, so the thread wakes once for several of them.
constexpr std::size_t kRecvBlock = 256 * 1024;
constexpr unsigned kRecvBlocks = 2;
// The loop writes into the send buffer once this much of it is free (or the rest of the block
// fits), not for every acknowledgement.
constexpr std::uint32_t kWriteLowWater = tcp::kDefaultSendBufferSize / 4;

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

// On the loop: wakes the flow's thread (if it sleeps) once the turn's output has left.
template <class Flow>
void WakeAfterTurn(tcp::NodeInfo& node, const std::shared_ptr<Flow>& flow) {
  node.Loop->AfterTurn([flow] { flow->Blocks.WakeThread(); });
}

// A sending transfer's hand-off: the thread reads the file into blocks, the loop writes them
// into the connection as its send buffer frees room.
struct SendFlow {
  util::Handoff Blocks{kFileBlock, kFileBlocks};
  std::size_t Offset = 0;  // loop: bytes of the oldest block already written
  std::atomic<long long> Written{0};
  std::atomic<bool> Stopped{false};  // the connection stopped sending
  std::atomic<bool> Done{false};     // the thread hands over nothing more
};

// On the loop: writes what was handed over while there is room; true once nothing is left to do.
bool SendStep(tcp::NodeInfo& node, const std::shared_ptr<VTCPConn>& conn,
              const std::shared_ptr<SendFlow>& flow) {
  SendFlow& f = *flow;
  const tcp::Machine& m = conn->M;
  while (!f.Stopped.load()) {
    const std::span<std::uint8_t> block = f.Blocks.Taken();
    if (block.empty()) {
      if (f.Done.load()) return true;
      f.Blocks.MarkLoopStalled();
      if (f.Blocks.Taken().empty()) return false;
      continue;
    }
    if (!m.OutputOpen()) {
      f.Stopped.store(true);
      WakeAfterTurn(node, flow);
      return true;
    }
    const std::size_t rest = block.size() - f.Offset;
    if (m.FreeSendRoom() < std::min<std::size_t>(rest, kWriteLowWater)) return false;
    const std::uint32_t n =
        node.Drive(conn, [&](tcp::Machine& mm, util::Clock::time_point now, tcp::Outbox& out) {
          return mm.Write(block.subspan(f.Offset), now, out);
        });
    f.Offset += n;
    f.Written.fetch_add(n);
    if (f.Offset == block.size()) {
      f.Offset = 0;
      f.Blocks.Empty();
      const unsigned handed = f.Blocks.HandedOver();
      if (f.Blocks.Blocks() - handed == kWakeBlocks || (handed == 0 && f.Done.load())) {
        WakeAfterTurn(node, flow);
      }
    }
  }
  return true;
}

// Runs step on the loop now and whenever the connection may let it go on; kick() runs it again
// (for the thread, after it handed over or gave back a block while the loop was stalled).
template <class Flow, class Step>
std::function<void()> ServeFlow(tcp::NodeInfo& node, const std::shared_ptr<VTCPConn>& conn,
                                const std::shared_ptr<Flow>& flow, Step step) {
  // The connection's waiters hold the step: no reference back to the connection from there.
  auto run = [&node, weak = std::weak_ptr<VTCPConn>(conn), flow, step] {
    const std::shared_ptr<VTCPConn> c = weak.lock();
    return c == nullptr || step(node, c, flow);
  };
  node.OnLoop([&] { tcp::ServeOnLoop(node, conn, run); });
  return [&node, run] { node.Loop->Post([run] { run(); }); };
}

// Streams the open file into the connection: the thread reads a block while the loop sends the
// one before. Returns the bytes written, or nothing after printing why the transfer stopped.
std::optional<long long> StreamFile(int fd, const std::string& filename, tcp::NodeInfo& node,
                                    const std::shared_ptr<VTCPConn>& conn) {
  auto flow = std::make_shared<SendFlow>();
  const std::function<void()> kick = ServeFlow(node, conn, flow, SendStep);
  long long total = 0;
  for (;;) {
    flow->Blocks.Await([&] { return !flow->Blocks.Room().empty() || flow->Stopped.load(); });
    if (flow->Stopped.load()) break;
    const ssize_t n = ReadSome(fd, flow->Blocks.Room());
    if (n < 0) {
      // The peer must not take a cut-off stream for the whole file, nor wait for the rest:
      // the connection is reset.
      const int err = errno;
      flow->Done.store(true);
      if (flow->Blocks.TakeLoopStalled()) kick();
      util::Printf("Sendfile error: %s after %lld bytes; socket %d reset\n",
                   FileErrorText("read", filename, err).c_str(), total, conn->SID);
      tcp::ResetConnection(node, conn);
      return std::nullopt;
    }
    if (n == 0) break;
    flow->Blocks.Fill(static_cast<std::size_t>(n));
    total += n;
    if (flow->Blocks.TakeLoopStalled()) kick();
  }
  flow->Done.store(true);
  if (flow->Blocks.TakeLoopStalled()) kick();
  flow->Blocks.Await([&] { return flow->Blocks.AllEmptied() || flow->Stopped.load(); });
  if (flow->Stopped.load()) {
    // A short write means the connection stopped sending.
    const bool reset = node.OnLoop([&] { return conn->M.WasReset(); });
    util::Printf("Sendfile error: %s after %lld bytes\n",
                 (reset ? tcp::ErrConnectionReset : tcp::ErrConnectionClosed).Text().c_str(),
                 flow->Written.load());
    return std::nullopt;
  }
  return flow->Written.load();
}

// A receiving transfer's hand-off: at the end of each turn the loop copies what arrived out of
// the connection into the block it fills (which opens the window), and the thread writes the
// blocks handed over to the file. The thread is woken only when it sleeps and a block is handed
// over, so a window of arrivals costs the thread no wake-up of its own and the loop no posted
// read; a block of several windows goes to the file in one write.
struct ReceiveFlow {
  util::Handoff Blocks{kRecvBlock, kRecvBlocks};
  std::size_t Filled = 0;  // loop: bytes in the block it fills
  bool Finished = false;   // loop
  // Nothing more comes; set after the last block was handed over.
  std::atomic<bool> Ended{false};
  // Why the stream ended short of the peer's FIN; written before Ended.
  std::optional<util::Error> Why;
};

// On the loop: takes what arrived; true once the stream has ended.
bool ReceiveStep(tcp::NodeInfo& node, const std::shared_ptr<VTCPConn>& conn,
                 const std::shared_ptr<ReceiveFlow>& flow) {
  ReceiveFlow& f = *flow;
  if (f.Finished) return true;
  const tcp::Machine& m = conn->M;
  for (;;) {
    if (m.WasReset() || m.TimedOut()) {
      f.Why = m.WasReset() ? tcp::ErrConnectionReset : tcp::ErrConnectionTimedOut;
      break;
    }
    if (m.UnreadBytes() == 0) {
      if (!m.InputEnded()) return false;
      // Only a stream that ended with the peer's FIN, every byte before it taken, is the whole
      // file.
      if (!m.PeerFinished()) f.Why = tcp::ErrConnectionClosed;
      break;
    }
    const std::span<std::uint8_t> room = f.Blocks.Room();
    if (room.empty()) {
      f.Blocks.MarkLoopStalled();
      if (f.Blocks.Room().empty()) return false;
      continue;
    }
    f.Filled += node.Drive(conn, [&](tcp::Machine& mm, util::Clock::time_point, tcp::Outbox& out) {
      return mm.Read(room.subspan(f.Filled), out);
    });
    if (f.Filled == room.size()) {
      f.Blocks.Fill(f.Filled);
      f.Filled = 0;
      WakeAfterTurn(node, flow);
    }
  }
  if (f.Filled != 0 && !f.Why) f.Blocks.Fill(f.Filled);
  f.Finished = true;
  f.Ended.store(true);
  WakeAfterTurn(node, flow);
  return true;
}

// Stores the connection's stream in the file, block by block as it arrives, under a temporary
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
  auto flow = std::make_shared<ReceiveFlow>();
  const std::function<void()> kick = ServeFlow(node, conn, flow, ReceiveStep);
  std::size_t total = 0;
  for (;;) {
    flow->Blocks.Await([&] { return !flow->Blocks.Taken().empty() || flow->Ended.load(); });
    const std::span<std::uint8_t> block = flow->Blocks.Taken();
    if (block.empty()) break;  // ended, and every block written
    total += block.size();
    if (!file_err) {
      if (auto written = file->Write(block); !written) file_err = written.error();
      if (file_err) file.reset();  // frees the disk space at once
    }
    flow->Blocks.Empty();
    if (flow->Blocks.TakeLoopStalled()) kick();
  }
  if (flow->Why) {
    // Not the whole file: gone before the error is told, so nothing is seen of it after.
    file.reset();
    util::Print("Recvfile error: " + flow->Why->Text() + "\n");
    return;
  }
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
