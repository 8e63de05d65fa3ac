// linuxnode: a host or router of the virtual network whose IP stack is the Linux kernel's. It
// binds one UDP socket per link where the other nodes' links are, then moves into namespaces
// of its own (see namespaces.hpp), makes one TUN device per link and relays each device to its
// socket. Lines on standard input are command lines it runs inside, as `sh -c` would. See
// kUsage below.

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/options.hpp"
#include "common/pcap_writer.hpp"
#include "common/tun_device.hpp"
#include "common/tun_relay.hpp"
#include "common/udp.hpp"
#include "ip/host_names.hpp"
#include "ip/lnxconfig.hpp"
#include "linuxnode/namespaces.hpp"

namespace {

constexpr const char* kUsage =
    "Usage: linuxnode --config FILE [--forward] [--pcap IFACE=FILE]... [--pidfile FILE]\n"
    "                 [--daemon LINE]... [--shell]\n"
    "       linuxnode --enter PID [COMMAND [ARG]...]\n"
    "       linuxnode --check\n"
    "Runs a host or router of the virtual network on the Linux kernel's IP stack. FILE lists\n"
    "its interfaces, neighbours and static routes as a node's configuration does. linuxnode\n"
    "binds every interface's UDP endpoint, then makes a network namespace (inside a user\n"
    "namespace when it is not root) with one TUN device per interface, named like it, and\n"
    "relays between each device and its endpoint. Every line on standard input is run in\n"
    "there by /bin/sh -c, one after the other; its output goes to standard output, then the\n"
    "line \"[exit N]\" (a line ending in '&' leaves its program running and goes on at once).\n"
    "\n"
    "  --config FILE       the node's interfaces, neighbours and routes\n"
    "  --forward           forward between the interfaces (a router)\n"
    "  --pcap IFACE=FILE   record every packet relayed on IFACE, both directions, in FILE\n"
    "  --pidfile FILE      write there the pid that --enter takes; removed at the end\n"
    "  --daemon LINE       run the command line LINE inside once the devices are up (a\n"
    "                      routing daemon), its output to standard error; repeatable\n"
    "  --shell             run an interactive shell ($SHELL, else /bin/sh) inside on the\n"
    "                      terminal instead of reading command lines; the node ends with it\n"
    "  --enter PID         run COMMAND (a shell when none is given) in the namespaces of the\n"
    "                      node whose --pidfile holds PID, with its exit status\n"
    "  --check             say whether a node can be made here, and exit (0 when it can)\n"
    "  -h, --help          show this help and exit\n"
    "\n"
    "Once its namespaces are made it says \"linuxnode: up (pid PID)\" on standard output.\n"
    "It ends at the end of its input (so when the program that writes it ends), with its\n"
    "--shell, and on SIGINT (not with --shell), SIGTERM or SIGHUP; every program it ran\n"
    "ends with it, and the namespaces and devices go.\n"
    "Exit status: 0 after its input ended or a signal, 1 when it cannot start, 2 for bad\n"
    "options.\n";

constexpr std::size_t kMaxLine = 1 << 16;

struct Options {
  std::string config;
  bool forward = false;
  std::vector<std::pair<std::string, std::string>> pcaps;  // interface, file
  std::string pidfile;
  std::vector<std::string> daemons;  // command lines started once the node is up
  bool shell = false;  // an interactive shell inside on the terminal, instead of command lines
};

util::Result<Options> ParseOptions(int argc, char** argv) {
  linktools::Options parser("linuxnode", kUsage);
  Options o;
  parser.Add(
      "config",
      [&](const char* v) -> util::Result<void> {
        o.config = v;
        return {};
      },
      true);
  parser.Add("pcap", [&](const char* v) -> util::Result<void> {
    const std::string text = v;
    const auto eq = text.find('=');
    if (eq == 0 || eq == std::string::npos || eq + 1 == text.size())
      return parser.Bad("--pcap wants IFACE=FILE, not '" + text + "'");
    o.pcaps.emplace_back(text.substr(0, eq), text.substr(eq + 1));
    return {};
  });
  parser.Add("pidfile", [&](const char* v) -> util::Result<void> {
    o.pidfile = v;
    return {};
  });
  parser.Add("daemon", [&](const char* v) -> util::Result<void> {
    o.daemons.emplace_back(v);
    return {};
  });
  // A flag: its value-less form is taken out of argv below.
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--forward") == 0) {
      o.forward = true;
    } else if (std::strcmp(argv[i], "--shell") == 0) {
      o.shell = true;
    } else {
      args.push_back(argv[i]);
    }
  }
  if (util::Result<void> parsed = parser.Parse(static_cast<int>(args.size()), args.data());
      !parsed) {
    return util::Unexpected(std::move(parsed).error());
  }
  return o;
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "linuxnode: %s\n", message.c_str());
  return 1;
}

// In a child before exec: the signal mask and dispositions of a fresh program.
void ResetSignals() {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  std::signal(SIGPIPE, SIG_DFL);
}

std::string DescribeStatus(int status) {
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    return "[killed by signal " + std::to_string(sig) + " (" + sigabbrev_np(sig) + ")]";
  }
  return "[exit " + std::to_string(WEXITSTATUS(status)) + "]";
}

// The caller's part once the node runs in its child: it passes the stop signals on and ends
// with the child's status. When the caller is killed at once, the child follows (its
// PR_SET_PDEATHSIG), and with it every process of its PID namespace.
[[noreturn]] void Supervise(pid_t node) {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&set, sig);
  for (;;) {
    siginfo_t info{};
    if (sigwaitinfo(&set, &info) < 0) continue;
    if (info.si_signo != SIGCHLD) {
      kill(node, info.si_signo);
      continue;
    }
    int status = 0;
    if (waitpid(node, &status, WNOHANG) == node) {
      std::fflush(stdout);
      _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
  }
}

// Runs `--enter PID [COMMAND...]`: the command's exit status, 127 when it cannot start.
int Enter(int argc, char** argv) {
  if (argc < 3)
    return linktools::Report(util::Error("linuxnode: --enter wants a PID\n" + std::string(kUsage)));
  char* end = nullptr;
  const long pid = std::strtol(argv[2], &end, 10);
  if (*end != '\0' || pid <= 0) return Fail(std::string("not a pid: '") + argv[2] + "'");
  bool in_user_namespace = false;
  if (auto joined = linuxnode::JoinNamespaces(static_cast<pid_t>(pid), &in_user_namespace); !joined)
    return Fail(joined.error().Text());
  std::signal(SIGINT, SIG_IGN);  // the terminal's Ctrl-C is for the program inside
  std::signal(SIGQUIT, SIG_IGN);
  const pid_t child = fork();
  if (child < 0) return Fail(std::string("fork: ") + std::strerror(errno));
  if (child == 0) {
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGQUIT, SIG_DFL);
    if (in_user_namespace) linuxnode::KeepNetworkCapabilities();
    if (argc > 3) {
      execvp(argv[3], argv + 3);
      std::fprintf(stderr, "linuxnode: cannot run %s: %s\n", argv[3], std::strerror(errno));
    } else {
      const char* shell = std::getenv("SHELL");
      if (shell == nullptr || *shell == '\0') shell = "/bin/sh";
      execl(shell, shell, static_cast<char*>(nullptr));
      std::fprintf(stderr, "linuxnode: cannot run %s: %s\n", shell, std::strerror(errno));
    }
    _exit(127);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Tries what a node needs, in a child: the namespaces and a TUN device.
int Check() {
  bool in_user_namespace = false;
  const util::Result<pid_t> child = linuxnode::StartInNewNamespaces(&in_user_namespace);
  if (!child) {
    std::fprintf(stderr, "%s\n", child.error().Text().c_str());
    return 1;
  }
  if (*child == 0) {
    std::string err;
    if (!linktools::TunDevice::Create("check0", &err)) {
      std::fprintf(stderr, "%s\n", err.c_str());
      _exit(1);
    }
    _exit(0);
  }
  int status = 1;
  if (waitpid(*child, &status, 0) < 0) return 1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

class Node {
 public:
  explicit Node(Options o) : o_(std::move(o)) {}

  int Start();
  int Run();
  ~Node() {
    if (!o_.pidfile.empty() && wrote_pidfile_) unlink(o_.pidfile.c_str());
    for (const Link& link : links_) {
      if (link.relay == nullptr) continue;
      linktools::PrintCounters("linuxnode", link.tun->name() + " kernel->link",
                               link.relay->to_link);
      linktools::PrintCounters("linuxnode", link.tun->name() + " link->kernel",
                               link.relay->to_kernel);
    }
  }

 private:
  struct Link {
    std::unique_ptr<linktools::TunDevice> tun;
    int udp = -1;
    std::unique_ptr<linktools::PcapWriter> pcap;
    std::unique_ptr<linktools::TunRelay> relay;
  };

  util::Result<void> Configure();
  void ReadCommands();
  void RunCommand(const std::string& line);
  // Starts `sh -c line` inside with its output on `output`; its pid, or -1.
  pid_t Spawn(const std::string& line, int output);
  void RunNext();
  void Reap();
  void Say(const std::string& line) {
    const std::string text = line + "\n";
    if (write(1, text.data(), text.size()) < 0) {
      // the console went away: the end of input follows
    }
  }

  Options o_;
  ip::IPConfig config_;
  std::vector<Link> links_;
  linktools::RelayBuffer buffer_;
  bool in_user_namespace_ = false;
  pid_t outer_pid_ = -1;
  int signals_ = -1;
  pid_t running_ = -1;  // the command line that runs now; the next ones wait their turn
  std::deque<std::string> waiting_;
  std::string input_;
  bool input_open_ = true;
  bool wrote_pidfile_ = false;
  bool shell_ended_ = false;
};

int Node::Start() {
  // No PR_SET_PDEATHSIG towards our parent: it follows the thread that started us, and a
  // console starts nodes from threads that end long before it does. A console that ends, even
  // by SIGKILL, closes our input: that ends us.
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&set, sig);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  signals_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signals_ < 0) return Fail(std::string("signalfd: ") + std::strerror(errno));

  util::Result<ip::IPConfig> config = ip::ParseConfig(o_.config);
  if (!config) return Fail(o_.config + ": " + config.error().Text());
  config_ = std::move(*config);
  // Endpoints on other machines may be written as names (ipnet gen --place).
  if (auto resolved = ip::ResolveHostNames(config_, ip::ResolvePatienceFromEnvironment());
      !resolved)
    return Fail(o_.config + ": " + resolved.error().Text());
  if (config_.Interfaces.empty()) return Fail(o_.config + ": no interface");
  for (const auto& [iface, file] : o_.pcaps) {
    bool known = false;
    for (const ip::InterfaceConfig& i : config_.Interfaces) known = known || i.Name == iface;
    if (!known) return Fail("--pcap names no interface of " + o_.config + ": " + iface);
  }
  // Bound before the namespaces change: a socket stays in the namespace it was made in, where
  // the other nodes' links are.
  for (const ip::InterfaceConfig& iface : config_.Interfaces) {
    if (iface.Name.size() > 15) return Fail("interface name too long for a device: " + iface.Name);
    const util::Result<int> udp = linktools::BindUdp(iface.UDPAddr);
    if (!udp) return Fail(udp.error().Text());
    Link link;
    link.udp = *udp;
    for (const auto& [name, file] : o_.pcaps) {
      std::string err;
      if (name == iface.Name && !(link.pcap = linktools::PcapWriter::Open(file, &err)))
        return Fail(err);
    }
    links_.push_back(std::move(link));
  }
  const util::Result<pid_t> node = linuxnode::StartInNewNamespaces(&in_user_namespace_);
  if (!node) return Fail(node.error().Text());
  if (*node > 0) {
    for (Link& link : links_) close(link.udp);  // the node's now
    Supervise(*node);
  }
  // The first process of the PID namespace from here on: every process started in there
  // whose parent ends is ours to reap, and ends when we end.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // Our pid out there, the handle to enter by: /proc is the machine's.
  char self[32] = {};
  if (readlink("/proc/self", self, sizeof self - 1) <= 0) return Fail("cannot read /proc/self");
  outer_pid_ = std::atoi(self);
  if (auto configured = Configure(); !configured) return Fail(configured.error().Text());
  if (!o_.pidfile.empty()) {
    const std::string temp = o_.pidfile + ".new";
    FILE* f = std::fopen(temp.c_str(), "w");
    if (f == nullptr || std::fprintf(f, "%d\n", outer_pid_) < 0 || std::fclose(f) != 0 ||
        std::rename(temp.c_str(), o_.pidfile.c_str()) != 0)
      return Fail("cannot write " + o_.pidfile + ": " + std::strerror(errno));
    wrote_pidfile_ = true;
  }
  for (const std::string& daemon : o_.daemons) Spawn(daemon, 2);
  Say("linuxnode: up (pid " + std::to_string(outer_pid_) + ")");
  if (o_.shell) {
    input_open_ = false;  // the terminal is the shell's
    running_ = Spawn("exec \"${SHELL:-/bin/sh}\" -i", -1);
  }
  return 0;
}

util::Result<void> Node::Configure() {
  // Sysctls of the new network namespace. IPv6 is off: every link carries IPv4 only.
  for (const char* path : {"/proc/sys/net/ipv6/conf/all/disable_ipv6",
                           "/proc/sys/net/ipv6/conf/default/disable_ipv6"}) {
    (void)linuxnode::WriteFile(path, "1");  // absent without IPv6 support: nothing to turn off
  }
  // Only groups the namespace maps may use ICMP sockets: the user's own.
  const std::string gid = std::to_string(getegid());
  const std::pair<const char*, std::string> settings[] = {
      {"/proc/sys/net/ipv4/ip_forward", o_.forward ? "1" : "0"},
      // Paths may differ from one direction to the other across the virtual routers.
      {"/proc/sys/net/ipv4/conf/all/rp_filter", "0"},
      {"/proc/sys/net/ipv4/conf/default/rp_filter", "0"},
      // The user's programs (ping's ICMP sockets, servers on low ports) work without root.
      {"/proc/sys/net/ipv4/ping_group_range", gid + " " + gid},
      {"/proc/sys/net/ipv4/ip_unprivileged_port_start", "0"},
  };
  for (const auto& [path, value] : settings) {
    if (auto written = linuxnode::WriteFile(path, value); !written) return written;
  }
  std::string err;
  if (!linktools::TunDevice::BringUp("lo", &err)) return util::Unexpected(util::Error(err));
  for (std::size_t i = 0; i < links_.size(); ++i) {
    const ip::InterfaceConfig& iface = config_.Interfaces[i];
    auto tun = linktools::TunDevice::Create(iface.Name, &err);
    if (!tun || !tun->Configure(iface.AssignedIP, iface.AssignedPrefix.Bits(), &err))
      return util::Unexpected(util::Error(err));
    links_[i].tun = std::move(tun);
  }
  for (const auto& [prefix, via] : config_.StaticRoutes) {
    std::size_t at = links_.size();
    for (std::size_t i = 0; i < links_.size(); ++i) {
      if (config_.Interfaces[i].AssignedPrefix.Contains(via)) at = i;
    }
    if (at == links_.size())
      return util::Unexpected(util::Error("the route " + prefix.String() + " via " + via.String() +
                                          " names no neighbour on a link"));
    if (prefix.Masked() == config_.Interfaces[at].AssignedPrefix) continue;  // on the link
    if (!links_[at].tun->AddRoute(prefix.Masked(), &err, via))
      return util::Unexpected(util::Error(err));
  }
  for (std::size_t i = 0; i < links_.size(); ++i) {
    const ip::InterfaceConfig& iface = config_.Interfaces[i];
    std::vector<linktools::RelayPeer> peers;
    for (const ip::NeighborConfig& n : config_.Neighbors) {
      if (n.InterfaceName == iface.Name) peers.push_back({n.DestAddr, util::ToSockaddr(n.UDPAddr)});
    }
    std::vector<std::pair<util::Prefix, util::Addr>> gateways;
    for (const auto& [prefix, via] : config_.StaticRoutes) {
      if (iface.AssignedPrefix.Contains(via)) gateways.emplace_back(prefix.Masked(), via);
    }
    links_[i].relay =
        std::make_unique<linktools::TunRelay>(links_[i].tun->fd(), links_[i].udp, std::move(peers),
                                              std::move(gateways), links_[i].pcap.get(), buffer_);
  }
  return {};
}

pid_t Node::Spawn(const std::string& line, int output) {
  const pid_t child = fork();
  if (child < 0) {
    Say(std::string("linuxnode: fork: ") + std::strerror(errno));
    return -1;
  }
  if (child == 0) {
    ResetSignals();
    if (output >= 0) {  // else the terminal stays the program's, input and output
      const int null = open("/dev/null", O_RDONLY);
      if (null >= 0) dup2(null, 0);
      dup2(output, 1);
      dup2(output, 2);  // one stream, in the order it was written
    }
    if (in_user_namespace_) linuxnode::KeepNetworkCapabilities();
    execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return child;
}

void Node::RunCommand(const std::string& line) {
  running_ = Spawn(line, 1);
}

void Node::RunNext() {
  if (running_ >= 0 || waiting_.empty()) return;
  RunCommand(waiting_.front());
  waiting_.pop_front();
}

void Node::ReadCommands() {
  char chunk[4096];
  const ssize_t n = read(0, chunk, sizeof chunk);
  if (n <= 0) {
    if (n == 0 || (errno != EAGAIN && errno != EINTR)) input_open_ = false;
    return;
  }
  input_.append(chunk, static_cast<std::size_t>(n));
  if (input_.size() > kMaxLine && input_.find('\n') == std::string::npos) {
    Say("linuxnode: a command line longer than " + std::to_string(kMaxLine) + " bytes: dropped");
    input_.clear();
  }
  for (std::size_t nl; (nl = input_.find('\n')) != std::string::npos;) {
    std::string line = input_.substr(0, nl);
    input_.erase(0, nl + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") != std::string::npos) waiting_.push_back(line);
  }
  RunNext();
}

void Node::Reap() {
  int status = 0;
  for (pid_t pid; (pid = waitpid(-1, &status, WNOHANG)) > 0;) {
    if (pid == running_) {
      running_ = -1;
      if (o_.shell) {
        shell_ended_ = true;
      } else {
        Say(DescribeStatus(status));
      }
    }
  }
  RunNext();
}

int Node::Run() {
  std::vector<pollfd> fds;
  for (;;) {
    for (Link& link : links_) {
      if (link.pcap) link.pcap->Flush();
    }
    fds.clear();
    fds.push_back({signals_, POLLIN, 0});
    fds.push_back({input_open_ ? 0 : -1, POLLIN, 0});  // ignored when negative
    for (Link& link : links_) {
      fds.push_back({link.tun->fd(), POLLIN, 0});
      fds.push_back({link.udp, POLLIN, 0});
    }
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return Fail(std::string("poll: ") + std::strerror(errno));
    }
    if (fds[0].revents != 0) {
      signalfd_siginfo info{};
      bool stop = false;
      while (read(signals_, &info, sizeof info) == sizeof info) {
        // At a shell, Ctrl-C is for the program in the foreground.
        const bool interrupt = info.ssi_signo == SIGINT && !o_.shell;
        stop = stop || interrupt || info.ssi_signo == SIGTERM || info.ssi_signo == SIGHUP;
      }
      Reap();
      if (stop || shell_ended_) return 0;
    }
    if (fds[1].revents != 0) {
      ReadCommands();
      if (!input_open_) return 0;
    }
    for (std::size_t i = 0; i < links_.size(); ++i) {
      const pollfd& tun = fds[2 + 2 * i];
      if ((tun.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0)
        return Fail(links_[i].tun->name() + " failed or went away");
      if (tun.revents != 0) links_[i].relay->FromKernel();
      if (fds[3 + 2 * i].revents != 0) links_[i].relay->FromLink();
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--enter") == 0) return Enter(argc, argv);
  if (argc == 2 && std::strcmp(argv[1], "--check") == 0) return Check();
  const util::Result<Options> parsed = ParseOptions(argc, argv);
  if (!parsed) return linktools::Report(parsed.error());
  Node node(*parsed);
  if (const int started = node.Start(); started != 0) return started;
  return node.Run();
}
