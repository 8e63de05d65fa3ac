// udp_ceiling: the loopback ceiling for the node's bulk transfers. A sender process sends
// 1400-byte datagrams (a full-size data segment with its headers), a receiver process answers
// each with a 40-byte datagram (a bare acknowledgement), and at most a window of 47 datagrams
// is outstanding, like a 65535-byte send buffer of 1360-byte segments. In relay mode a third
// process forwards both ways between them, like a router node. With --batch every process
// moves up to 64 datagrams per recvmmsg/sendmmsg, one datagram per message; without it, one
// datagram per system call. With --offload the processes move them as the node does: a run of
// datagrams of one size to one peer leaves as one message the kernel cuts (UDP_SEGMENT), and
// the kernel joins what arrives (UDP_GRO). --one-way drops the answers: the sender sends as
// fast as it can and the receiver counts what arrives.

#include <arpa/inet.h>
#include <fcntl.h>
#include <getopt.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "util/datagram_batch.hpp"
#include "util/receive_buffer.hpp"

namespace {

constexpr std::size_t kDataSize = 1400;
constexpr std::size_t kAckSize = 40;
constexpr int kLossTimeoutMs = 100;  // no answer for this long: count the window as lost
// The sequence number of the one-way sender's end marks.
constexpr std::uint64_t kEndMark = ~std::uint64_t{0};

struct Options {
  bool relay = false;
  double mib = 64;
  double seconds = 10;
  int window = 47;
  bool batch = false;
  bool offload = false;
  bool one_way = false;
  std::vector<int> cores;  // sender, receiver, relay; empty: not pinned
};

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "udp_ceiling: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

void Usage(std::FILE* out) {
  std::fputs(
      "Usage: udp_ceiling [--mode direct|relay] [--mib N] [--seconds T] [--window W] [--batch]\n"
      "                   [--offload] [--one-way] [--cores S,R[,L]]\n"
      "Measures 1400-byte datagrams answered by 40-byte ones over loopback, at most W\n"
      "(default 47) outstanding, until N MiB (default 64) are answered or T seconds\n"
      "(default 10) have passed. direct: sender and receiver processes; relay: a third\n"
      "process forwards between them. --batch: up to 64 datagrams per recvmmsg/sendmmsg\n"
      "instead of one. --offload: batched, and runs of datagrams leave as one segmented\n"
      "message (UDP_SEGMENT) and arrive joined (UDP_GRO). --one-way: no answers; the sender\n"
      "sends N MiB as fast as it can, the receiver counts. --cores: the cores the sender,\n"
      "the receiver and the relay run on. Prints one line of key=value results.\n",
      out);
}

[[noreturn]] void BadOption(const std::string& message) {
  std::fprintf(stderr, "udp_ceiling: %s\n", message.c_str());
  Usage(stderr);
  std::exit(2);
}

double PositiveNumber(const char* name, const char* text) {
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  if (end == text || *end != '\0' || !(v > 0 && v < 1e9)) {
    BadOption(std::string("--") + name + " wants a number above 0, not '" + text + "'");
  }
  return v;
}

std::vector<int> CoreList(const char* text) {
  std::vector<int> cores;
  for (const char* p = text;;) {
    char* end = nullptr;
    const long core = std::strtol(p, &end, 10);
    if (end == p || core < 0 || core >= CPU_SETSIZE || (*end != ',' && *end != '\0')) {
      BadOption(std::string("--cores wants core numbers such as 2,3,4, not '") + text + "'");
    }
    cores.push_back(static_cast<int>(core));
    if (*end == '\0') break;
    p = end + 1;
  }
  return cores;
}

Options ParseOptions(int argc, char** argv) {
  static const option kLong[] = {
      {"mode", required_argument, nullptr, 'm'},    {"mib", required_argument, nullptr, 'n'},
      {"seconds", required_argument, nullptr, 't'}, {"window", required_argument, nullptr, 'w'},
      {"batch", no_argument, nullptr, 'b'},         {"offload", no_argument, nullptr, 'o'},
      {"one-way", no_argument, nullptr, '1'},       {"cores", required_argument, nullptr, 'c'},
      {"help", no_argument, nullptr, 'h'},          {nullptr, 0, nullptr, 0}};
  Options o;
  int c;
  while ((c = getopt_long(argc, argv, "h", kLong, nullptr)) != -1) {
    switch (c) {
      case 'm':
        if (std::string(optarg) != "direct" && std::string(optarg) != "relay") {
          BadOption(std::string("--mode wants direct or relay, not '") + optarg + "'");
        }
        o.relay = std::string(optarg) == "relay";
        break;
      case 'n':
        o.mib = PositiveNumber("mib", optarg);
        break;
      case 't':
        o.seconds = PositiveNumber("seconds", optarg);
        break;
      case 'w':
        o.window = static_cast<int>(PositiveNumber("window", optarg));
        break;
      case 'b':
        o.batch = true;
        break;
      case 'o':
        o.offload = o.batch = true;
        break;
      case '1':
        o.one_way = true;
        break;
      case 'c':
        o.cores = CoreList(optarg);
        break;
      case 'h':
        Usage(stdout);
        std::exit(0);
      default:
        Usage(stderr);
        std::exit(2);
    }
  }
  if (optind < argc) BadOption(std::string("unexpected argument '") + argv[optind] + "'");
  return o;
}

// Runs the calling process on `core` alone (role 0 sender, 1 receiver, 2 relay); the roles
// past the list's end share its last core.
void Pin(const Options& o, std::size_t role) {
  if (o.cores.empty()) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(o.cores[std::min(role, o.cores.size() - 1)], &set);
  if (sched_setaffinity(0, sizeof set, &set) != 0) Fail("sched_setaffinity");
}

// A UDP socket on 127.0.0.1 with a port of the system's choice.
int LoopbackSocket(sockaddr_in& bound, bool offload) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Fail("socket");
  bound = {};
  bound.sin_family = AF_INET;
  bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof bound;
  if (bind(fd, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    Fail("bind");
  }
  if (offload) {  // as the node's links are
    const int on = 1;
    if (setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) != 0) Fail("setsockopt UDP_GRO");
    util::WidenReceiveBuffer(fd);
  }
  return fd;
}

// Messages per recvmmsg or sendmmsg.
constexpr unsigned kBatch = 64;
unsigned g_batch = 1;    // kBatch with --batch
bool g_offload = false;  // --offload
// Datagrams one segmented message carries at most, and its bytes (as the node's links).
constexpr unsigned kMaxSegments = 64;
constexpr std::size_t kMaxSegmentedBytes = 65000;

bool SamePeer(const sockaddr_in* a, const sockaddr_in* b) {
  return a == b || (a != nullptr && b != nullptr && a->sin_addr.s_addr == b->sin_addr.s_addr &&
                    a->sin_port == b->sin_port);
}

// Room for up to kBatch received messages (each up to 64 KiB with --offload, when the kernel
// joins datagrams into it), and the datagrams queued to send, which a segmented message joins
// while they go to one peer with one size.
struct Batch {
  std::vector<std::uint8_t> room;
  std::size_t slot = 0;
  sockaddr_in addr[kBatch];
  util::DatagramBatch received, sending;
  unsigned in_message = 0;  // datagrams of the message last started
  std::size_t message_bytes = 0;
  std::size_t segment = 0;
  const sockaddr_in* message_peer = nullptr;

  std::uint8_t* Slot(unsigned i) {
    if (room.empty()) {
      slot = g_offload ? 65536 : 2048;
      room.resize(slot * kBatch);
    }
    return room.data() + slot * i;
  }

  // Blocks until at least one message is there (or returns 0 when `wait` is false and none
  // is), then takes what else has arrived, up to the batch.
  unsigned Receive(int fd, bool wait) {
    received.Clear();
    Slot(0);                                  // takes the room at the first call
    for (unsigned i = 0; i < g_batch; ++i) {  // the room one call can fill
      received.Start(&addr[i]);
      received.AddRoom(std::span(Slot(i), slot));
    }
    const int n = received.Receive(fd, g_batch, wait ? MSG_WAITFORONE : MSG_DONTWAIT);
    return n > 0 ? static_cast<unsigned>(n) : 0;
  }
  // Calls each(bytes) for every datagram of received message i.
  template <class Each>
  void Datagrams(unsigned i, Each&& each) {
    std::span<std::uint8_t> all(Slot(i), received.Length(i));
    const std::size_t size = received.JoinedSegmentSize(i);
    if (size == 0) {
      each(all);
      return;
    }
    for (std::size_t at = 0; at < all.size(); at += size) {
      each(all.subspan(at, std::min(size, all.size() - at)));
    }
  }
  // Queues bytes (kept by the caller until Send) to `to`.
  void Queue(std::span<const std::uint8_t> bytes, sockaddr_in* to, std::size_t joined = 0) {
    const bool joins = g_offload && in_message != 0 && joined == 0 && SamePeer(to, message_peer) &&
                       bytes.size() == segment && in_message < kMaxSegments &&
                       message_bytes + bytes.size() <= kMaxSegmentedBytes;
    if (joins) {
      sending.Add(bytes);
      sending.Segment(static_cast<std::uint16_t>(segment));
      ++in_message;
      message_bytes += bytes.size();
      return;
    }
    sending.Start(to);
    sending.Add(bytes);
    if (joined != 0 && joined < bytes.size()) sending.Segment(static_cast<std::uint16_t>(joined));
    in_message = joined == 0 ? 1 : kMaxSegments;  // a joined one is forwarded as it came
    message_bytes = bytes.size();
    segment = bytes.size();
    message_peer = to;
  }
  // Sends what is queued.
  void Send(int fd) {
    // A full socket buffer loses the rest, as a busy link would.
    sending.Send(fd, g_batch, [](std::size_t, int) { return false; });
    sending.Clear();
    in_message = 0;
  }
};

double Now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Answers every datagram with a 40-byte one that carries its sequence number back. One way, it
// counts them instead and writes "bytes first last" (seconds) to `report` at the first end mark.
[[noreturn]] void RunReceiver(int fd, bool one_way, int report) {
  static Batch in, out;
  static std::uint8_t acks[kBatch * kMaxSegments][kAckSize];
  std::uint64_t bytes = 0;
  double first = 0, last = 0;
  bool reported = false;
  for (;;) {
    const unsigned n = in.Receive(fd, true);
    unsigned k = 0;
    for (unsigned i = 0; i < n; ++i) {
      in.Datagrams(i, [&](std::span<std::uint8_t> d) {
        if (d.size() < 8) return;
        if (one_way) {
          std::uint64_t seq;
          std::memcpy(&seq, d.data(), 8);
          if (seq != kEndMark) {
            last = Now();
            if (bytes == 0) first = last;
            bytes += d.size();
          } else if (!reported) {
            reported = true;
            char line[96];
            const int len =
                std::snprintf(line, sizeof line, "%" PRIu64 " %.6f %.6f\n", bytes, first, last);
            if (write(report, line, static_cast<std::size_t>(len)) < 0) Fail("write");
          }
          return;
        }
        std::memset(acks[k], 0, kAckSize);
        std::memcpy(acks[k], d.data(), 8);
        out.Queue(std::span(acks[k], kAckSize), &in.addr[i]);
        ++k;
      });
    }
    if (k != 0) out.Send(fd);
  }
}

// Forwards what arrives on `near` to the receiver from `far`, and back, each message as it came.
[[noreturn]] void RunRelay(int near, int far, sockaddr_in sender, sockaddr_in receiver) {
  static Batch batch;
  for (;;) {
    pollfd fds[2] = {{near, POLLIN, 0}, {far, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      for (unsigned taken = 0, n; taken < kBatch && (n = batch.Receive(fds[i].fd, false)) > 0;
           taken += n) {
        for (unsigned k = 0; k < n; ++k) {
          const std::size_t joined = batch.received.JoinedSegmentSize(k);
          batch.Queue(std::span(batch.Slot(k), batch.received.Length(k)),
                      i == 0 ? &receiver : &sender, joined);
        }
        batch.Send(i == 0 ? far : near);
      }
    }
  }
}

struct Result {
  std::uint64_t bytes = 0;  // answered (one way: counted by the receiver)
  std::uint64_t sent = 0;   // datagrams
  double seconds = 0;
  std::uint64_t timeouts = 0;
};

Result RunSender(int fd, sockaddr_in to, const Options& o) {
  using Clock = std::chrono::steady_clock;
  const auto target = static_cast<std::uint64_t>(o.mib * 1024 * 1024 / kDataSize + 0.999);
  const auto start = Clock::now();
  const auto deadline =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  static Batch out, in;
  static std::uint8_t data[kBatch][kDataSize];
  Result r;
  std::uint64_t next_seq = 0, in_flight = 0, answered = 0;
  std::uint64_t epoch = 0;  // answers to datagrams sent before the last loss are ignored
  const std::uint64_t window = o.one_way ? kBatch : static_cast<std::uint64_t>(o.window);
  while ((o.one_way ? next_seq : answered) < target && Clock::now() < deadline) {
    unsigned k = 0;
    while (in_flight < window && answered + in_flight < target && next_seq < target && k < kBatch) {
      std::memset(data[k], 0, kDataSize);
      std::memcpy(data[k], &next_seq, 8);
      out.Queue(std::span(data[k], kDataSize), &to);
      ++next_seq;
      ++in_flight;
      ++k;
    }
    out.Send(fd);
    if (o.one_way) {
      in_flight = 0;
      continue;
    }
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, kLossTimeoutMs) == 0) {
      ++r.timeouts;
      in_flight = 0;
      epoch = next_seq;
      continue;
    }
    for (unsigned n; (n = in.Receive(fd, false)) > 0;) {
      for (unsigned i = 0; i < n; ++i) {
        in.Datagrams(i, [&](std::span<std::uint8_t> d) {
          if (d.size() < 8) return;
          std::uint64_t seq;
          std::memcpy(&seq, d.data(), 8);
          if (seq >= epoch && in_flight > 0) {
            --in_flight;
            ++answered;
          }
        });
      }
    }
  }
  r.sent = next_seq;
  r.bytes = answered * kDataSize;
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return r;
}

// One way: sends end marks until the receiver reported what it counted (or 2 s passed).
void FinishOneWay(int fd, sockaddr_in to, int report, Result& r) {
  static std::uint8_t mark[8];
  std::memcpy(mark, &kEndMark, 8);
  char line[96] = {};
  for (int tries = 0; tries < 100; ++tries) {
    sendto(fd, mark, sizeof mark, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    pollfd pfd{report, POLLIN, 0};
    if (poll(&pfd, 1, 20) == 1) {
      if (read(report, line, sizeof line - 1) <= 0) break;
      double first = 0, last = 0;
      if (std::sscanf(line, "%" SCNu64 " %lf %lf", &r.bytes, &first, &last) == 3) {
        r.seconds = last - first;
      }
      return;
    }
  }
  r.bytes = 0;
}

pid_t Spawn(auto body) {
  const pid_t pid = fork();
  if (pid < 0) Fail("fork");
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the measuring process
    body();
    _exit(0);
  }
  return pid;
}

struct Cost {
  double cpu = 0;
  double switches = 0;  // voluntary and involuntary context switches
};

Cost Used(const rusage& ru) {
  return {static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
              static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6,
          static_cast<double>(ru.ru_nvcsw + ru.ru_nivcsw)};
}

Cost StopChild(pid_t pid) {
  if (pid <= 0) return {};
  kill(pid, SIGTERM);
  int status;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  return Used(ru);
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = ParseOptions(argc, argv);
  if (o.batch) g_batch = kBatch;
  g_offload = o.offload;
  sockaddr_in sender_addr, receiver_addr, near_addr, far_addr;
  const int sender = LoopbackSocket(sender_addr, o.offload);
  const int receiver = LoopbackSocket(receiver_addr, o.offload);
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) Fail("pipe2");
  const pid_t receiver_pid = Spawn([&] {
    Pin(o, 1);
    RunReceiver(receiver, o.one_way, report[1]);
  });
  pid_t relay_pid = 0;
  sockaddr_in target = receiver_addr;
  if (o.relay) {
    const int near = LoopbackSocket(near_addr, o.offload);
    const int far = LoopbackSocket(far_addr, o.offload);
    relay_pid = Spawn([&] {
      Pin(o, 2);
      RunRelay(near, far, sender_addr, receiver_addr);
    });
    target = near_addr;
  }
  Pin(o, 0);

  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  Result r = RunSender(sender, target, o);
  if (o.one_way) FinishOneWay(sender, target, report[0], r);
  getrusage(RUSAGE_SELF, &after);
  const Cost receiver_used = StopChild(receiver_pid);
  const Cost relay_used = StopChild(relay_pid);
  const Cost sender_used{Used(after).cpu - Used(before).cpu,
                         Used(after).switches - Used(before).switches};

  const double bytes = static_cast<double>(r.bytes);
  const double mib = bytes / (1024 * 1024);
  const auto per_mib = [&](double v) { return mib > 0 ? v / mib : 0.0; };
  std::string cores;
  for (int c : o.cores) cores += (cores.empty() ? "" : ",") + std::to_string(c);
  std::printf(
      "mode=%s batch=%u offload=%d one_way=%d cores=%s bytes=%.0f seconds=%.3f "
      "mb_per_s=%.1f timeouts=%" PRIu64
      " lost=%.0f"
      " cpu_s_per_mib_sender=%.5f cpu_s_per_mib_receiver=%.5f cpu_s_per_mib_relay=%.5f"
      " ctx_per_mib_sender=%.1f ctx_per_mib_receiver=%.1f ctx_per_mib_relay=%.1f\n",
      o.relay ? "relay" : "direct", g_batch, o.offload ? 1 : 0, o.one_way ? 1 : 0,
      cores.empty() ? "-" : cores.c_str(), bytes, r.seconds,
      r.seconds > 0 ? bytes / r.seconds / 1e6 : 0, r.timeouts,
      o.one_way ? static_cast<double>(r.sent * kDataSize) - bytes : 0.0, per_mib(sender_used.cpu),
      per_mib(receiver_used.cpu), per_mib(relay_used.cpu), per_mib(sender_used.switches),
      per_mib(receiver_used.switches), per_mib(relay_used.switches));
  return r.bytes > 0 ? 0 : 1;
}
