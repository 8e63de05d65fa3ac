// udp_ceiling: the loopback ceiling for the node's bulk transfers. A sender process sends
// 1400-byte datagrams (a full-size data segment with its headers), a receiver process answers
// each with a 40-byte datagram (a bare acknowledgement), and at most a window of 47 datagrams
// is outstanding, like a 65535-byte send buffer of 1360-byte segments. In relay mode a third
// process forwards both ways between them, like a router node. With --batch every process
// moves up to 64 datagrams per recvmmsg/sendmmsg, one datagram per message;
// without it, one datagram per system call.

#include <arpa/inet.h>
#include <getopt.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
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

#include "util/datagram_batch.hpp"

namespace {

constexpr std::size_t kDataSize = 1400;
constexpr std::size_t kAckSize = 40;
constexpr int kLossTimeoutMs = 100;  // no answer for this long: count the window as lost

struct Options {
  bool relay = false;
  double mib = 64;
  double seconds = 10;
  int window = 47;
  bool batch = false;
};

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "udp_ceiling: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

void Usage(std::FILE* out) {
  std::fputs(
      "Usage: udp_ceiling [--mode direct|relay] [--mib N] [--seconds T] [--window W] [--batch]\n"
      "Measures 1400-byte datagrams answered by 40-byte ones over loopback, at most W\n"
      "(default 47) outstanding, until N MiB (default 64) are answered or T seconds\n"
      "(default 10) have passed. direct: sender and receiver processes; relay: a third\n"
      "process forwards between them. --batch: up to 64 datagrams per recvmmsg/sendmmsg\n"
      "instead of one. Prints one line of key=value results.\n",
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

Options ParseOptions(int argc, char** argv) {
  static const option kLong[] = {{"mode", required_argument, nullptr, 'm'},
                                 {"mib", required_argument, nullptr, 'n'},
                                 {"seconds", required_argument, nullptr, 't'},
                                 {"window", required_argument, nullptr, 'w'},
                                 {"batch", no_argument, nullptr, 'b'},
                                 {"help", no_argument, nullptr, 'h'},
                                 {nullptr, 0, nullptr, 0}};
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

// A UDP socket on 127.0.0.1 with a port of the system's choice.
int LoopbackSocket(sockaddr_in& bound) {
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
  return fd;
}

// Up to kBatch datagrams of up to 2048 bytes each, for one recvmmsg or sendmmsg.
constexpr unsigned kBatch = 64;
unsigned g_batch = 1;  // datagrams per system call: kBatch with --batch

struct Batch {
  std::uint8_t data[kBatch][2048];
  sockaddr_in addr[kBatch];
  util::DatagramBatch received, sending;

  // Blocks until at least one datagram is there (or returns 0 when `wait` is false and none
  // is), then takes what else has arrived, up to kBatch.
  unsigned Receive(int fd, bool wait) {
    received.Clear();
    for (unsigned i = 0; i < g_batch; ++i) {  // the room one call can fill
      received.Start(&addr[i]);
      received.AddRoom(data[i]);
    }
    const int n = received.Receive(fd, g_batch, wait ? MSG_WAITFORONE : MSG_DONTWAIT);
    return n > 0 ? static_cast<unsigned>(n) : 0;
  }
  std::size_t Length(unsigned i) const { return received.Length(i); }
  // Queues the first `len` bytes of data[i] to addr[i].
  void Queue(unsigned i, std::size_t len) {
    sending.Start(&addr[i]);
    sending.Add(std::span(data[i], len));
  }
  // Sends what is queued.
  void Send(int fd) {
    // A full socket buffer loses the rest, as a busy link would.
    sending.Send(fd, g_batch, [](std::size_t, int) { return false; });
    sending.Clear();
  }
};

// Answers every datagram with a 40-byte one that carries its sequence number back.
[[noreturn]] void RunReceiver(int fd) {
  static Batch in, out;
  for (;;) {
    const unsigned n = in.Receive(fd, true);
    unsigned k = 0;
    for (unsigned i = 0; i < n; ++i) {
      if (in.Length(i) < 8) continue;
      std::memset(out.data[k], 0, kAckSize);
      std::memcpy(out.data[k], in.data[i], 8);
      out.addr[k] = in.addr[i];
      out.Queue(k, kAckSize);
      ++k;
    }
    out.Send(fd);
  }
}

// Forwards what arrives on `near` to the receiver from `far`, and back.
[[noreturn]] void RunRelay(int near, int far, const sockaddr_in& sender,
                           const sockaddr_in& receiver) {
  static Batch batch;
  for (;;) {
    pollfd fds[2] = {{near, POLLIN, 0}, {far, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      for (unsigned taken = 0, n; taken < kBatch && (n = batch.Receive(fds[i].fd, false)) > 0;
           taken += n) {
        for (unsigned k = 0; k < n; ++k) {
          batch.addr[k] = i == 0 ? receiver : sender;
          batch.Queue(k, batch.Length(k));
        }
        batch.Send(i == 0 ? far : near);
      }
    }
  }
}

struct Result {
  std::uint64_t answered = 0;
  double seconds = 0;
  std::uint64_t timeouts = 0;
};

Result RunSender(int fd, const sockaddr_in& to, const Options& o) {
  using Clock = std::chrono::steady_clock;
  const auto target = static_cast<std::uint64_t>(o.mib * 1024 * 1024 / kDataSize + 0.999);
  const auto start = Clock::now();
  const auto deadline =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  static Batch out, in;
  Result r;
  std::uint64_t next_seq = 0, in_flight = 0;
  std::uint64_t epoch = 0;  // answers to datagrams sent before the last loss are ignored
  while (r.answered < target && Clock::now() < deadline) {
    unsigned k = 0;
    while (in_flight < static_cast<std::uint64_t>(o.window) && r.answered + in_flight < target &&
           k < kBatch) {
      std::memset(out.data[k], 0, kDataSize);
      std::memcpy(out.data[k], &next_seq, 8);
      out.addr[k] = to;
      out.Queue(k, kDataSize);
      ++next_seq;
      ++in_flight;
      ++k;
    }
    out.Send(fd);
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, kLossTimeoutMs) == 0) {
      ++r.timeouts;
      in_flight = 0;
      epoch = next_seq;
      continue;
    }
    for (unsigned n; (n = in.Receive(fd, false)) > 0;) {
      for (unsigned i = 0; i < n; ++i) {
        if (in.Length(i) < 8) continue;
        std::uint64_t seq;
        std::memcpy(&seq, in.data[i], 8);
        if (seq >= epoch && in_flight > 0) {
          --in_flight;
          ++r.answered;
        }
      }
    }
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return r;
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

double CpuSeconds(const rusage& ru) {
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double StopChild(pid_t pid) {
  if (pid <= 0) return 0;
  kill(pid, SIGTERM);
  int status;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  return CpuSeconds(ru);
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = ParseOptions(argc, argv);
  if (o.batch) g_batch = kBatch;
  sockaddr_in sender_addr, receiver_addr, near_addr, far_addr;
  const int sender = LoopbackSocket(sender_addr);
  const int receiver = LoopbackSocket(receiver_addr);
  const pid_t receiver_pid = Spawn([&] { RunReceiver(receiver); });
  pid_t relay_pid = 0;
  sockaddr_in target = receiver_addr;
  if (o.relay) {
    const int near = LoopbackSocket(near_addr);
    const int far = LoopbackSocket(far_addr);
    relay_pid = Spawn([&] { RunRelay(near, far, sender_addr, receiver_addr); });
    target = near_addr;
  }

  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  const Result r = RunSender(sender, target, o);
  getrusage(RUSAGE_SELF, &after);
  const double receiver_cpu = StopChild(receiver_pid);
  const double relay_cpu = StopChild(relay_pid);

  const double bytes = static_cast<double>(r.answered * kDataSize);
  const double mib = bytes / (1024 * 1024);
  const auto per_mib = [&](double cpu) { return mib > 0 ? cpu / mib : 0.0; };
  std::printf("mode=%s batch=%u bytes=%.0f seconds=%.3f mb_per_s=%.1f timeouts=%" PRIu64
              " cpu_s_per_mib_sender=%.5f cpu_s_per_mib_receiver=%.5f cpu_s_per_mib_relay=%.5f\n",
              o.relay ? "relay" : "direct", g_batch, bytes, r.seconds,
              r.seconds > 0 ? bytes / r.seconds / 1e6 : 0, r.timeouts,
              per_mib(CpuSeconds(after) - CpuSeconds(before)), per_mib(receiver_cpu),
              per_mib(relay_cpu));
  return r.answered > 0 ? 0 : 1;
}
