// The node's entry: options, loggers, configuration, command list, then the command loop.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ip/host_names.hpp"
#include "ip/icmp_endpoint.hpp"
#include "ip/lnxconfig.hpp"
#include "ip/stack.hpp"
#include "ip/status_socket.hpp"
#include "rip/driver.hpp"
#include "shell/ip_commands.hpp"
#include "shell/perf_commands.hpp"
#include "shell/ping_commands.hpp"
#include "shell/repl.hpp"
#include "shell/shell_socket.hpp"
#include "shell/tcp_commands.hpp"
#include "tcp/node_info.hpp"
#include "tcp/profile.hpp"
#include "udp/ports.hpp"
#include "util/exit.hpp"
#include "util/flags.hpp"
#include "util/logging.hpp"
#include "util/output.hpp"
#include "util/text.hpp"

namespace {

util::Result<void> ExitCommand(const std::vector<std::string>&) {
  util::Print("Exiting...");
  util::Exit(1);
}

[[noreturn]] void Fail(const std::string& text, int status) {
  std::fputs(text.c_str(), stderr);
  util::Exit(status);
}

// A part of the node that could not start: its error is a log record (an interface's socket,
// RIP's port) or a plain reason (the network loop, the random source).
[[noreturn]] void FailToStart(const util::Error& error) {
  if (error == util::Error(ip::BindError::Failed, "") ||
      error == util::Error(rip::StartError::PortInUse, "")) {
    util::flog::LogFatal(error.Text());
    util::Exit(1);
  }
  Fail(error.Text() + "\n", 1);
}

}  // namespace

int main(int argc, char** argv) {
  util::FlagSet flags(argv[0]);
  const std::string& config_path = flags.String("config", "", "Configuration file");
  const std::string& level_name = flags.String("log-level", "warn", "Debug level");
  const util::FlagSet::Parsed parsed = flags.Parse(std::vector<std::string>(argv + 1, argv + argc));
  if (parsed.Outcome != util::FlagSet::Outcome::Ok) {
    Fail(parsed.Message, parsed.Outcome == util::FlagSet::Outcome::Help ? 0 : 2);
  }
  // A reader of the output that went away (`ipnode ... | head -1`) is no reason to stop.
  std::signal(SIGPIPE, SIG_IGN);
  util::StandardOutput().Start();

  if (config_path.empty()) Fail(flags.Defaults() + "Error: no config file given\n", 2);
  const util::Result<int> level = util::ParseLogLevel(level_name);
  if (!level) Fail("unsupported log level\n", 2);
  util::slog::SetLevel(*level);
  util::flog::SetLevel(*util::flog::ParseLevel(level_name));

  util::Result<ip::IPConfig> config = ip::ParseConfig(config_path);
  // The error may echo the file's bytes: they must not drive the terminal.
  if (!config) Fail(util::EscapeControls(config.error().Text()) + "\n", 2);
  const util::Result<void> resolved =
      ip::ResolveHostNames(*config, ip::ResolvePatienceFromEnvironment());
  if (!resolved) Fail(util::EscapeControls(resolved.error().Text()) + "\n", 2);

  std::unique_ptr<shell::Repl> repl = shell::NewRepl();
  // Kept for the life of the process: nothing is torn down on any way out.
  util::Result<std::unique_ptr<ip::IPStack>> initialized = ip::IPStack::Initialize(*config);
  if (!initialized) FailToStart(initialized.error());
  std::unique_ptr<ip::IPStack> stack = std::move(*initialized);
  // A flood's last count of suppressed warnings is told once its interval ends.
  util::slog::SetSuppressionWake(stack->Loop().Time(),
                                 [&loop = stack->Loop()](util::Clock::time_point due) {
                                   loop.At(due, [] { util::slog::FlushSuppressed(); });
                                 });
  repl->RegisterCommand("exit", ExitCommand, "Terminate this program");
  shell::RegisterIPCommands(*stack, *repl);
  auto icmp = std::make_unique<ip::IcmpEndpoint>(*stack, tcp::kSegmentTtl);
  auto udp_ports = std::make_unique<udp::Ports>(*stack);
  util::Result<std::unique_ptr<rip::Driver>> rip =
      rip::Driver::StartIfConfigured(*stack, *udp_ports, *config);
  if (!rip) FailToStart(rip.error());
  util::Result<std::unique_ptr<tcp::Stack>> tcp_stack = tcp::Stack::Start(*stack);
  if (!tcp_stack) FailToStart(tcp_stack.error());
  tcp::NodeInfo& node = (*tcp_stack)->Node();
  if (const auto profile = tcp::ProfileFromName(config->TcpProfile)) {
    node.Defaults.DefaultProfile = *profile;
  }
  node.Defaults.Congestion = tcp::AlgorithmFromName(config->TcpCongestion).Cc;
  shell::PrintEvents(node, util::StandardOutput());
  shell::RegisterTCPCommands(*repl, node);
  shell::RegisterPingCommands(*repl, *stack, *icmp);
  shell::RegisterPerfCommands(*repl, node);

  // Watchers (ipnet up --web) read the interfaces' states and counters here, not in the shell.
  if (const char* status = std::getenv("IPNODE_STATUS_SOCKET"); status && *status) {
    if (const std::string why =
            ip::StartStatusSocket(*stack, status, [&node] { return node.SocketGauges(); });
        !why.empty()) {
      Fail("status socket: " + why + "\n", 1);
    }
  }

  // As a service (a pod has no input to give), the shell is served on a socket instead.
  if (const char* socket = std::getenv("IPNODE_SHELL_SOCKET"); socket && *socket) {
    Fail("shell socket: " + shell::ServeShellSocket(*repl, socket) + "\n", 1);
  }
  repl->RunRepl();
  util::Exit(0);
}
