// The node's entry: options, loggers, configuration, command list, then the command loop.

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "ipstack/lnxconfig.hpp"
#include "repl/repl.hpp"
#include "util/channel.hpp"
#include "util/exit.hpp"
#include "util/flags.hpp"
#include "util/logging.hpp"
#include "util/output.hpp"
#include "util/printer.hpp"

namespace {

util::Error ExitCommand(const std::vector<std::string>&) {
  util::Print("Exiting...");
  util::Exit(1);
}

[[noreturn]] void Fail(const std::string& text, int status) {
  std::fputs(text.c_str(), stderr);
  util::Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  util::FlagSet flags(argv[0]);
  const std::string& config_path = flags.String("config", "", "Configuration file");
  const std::string& level_name = flags.String("log-level", "warn", "Debug level");
  flags.ParseOrExit(argc, argv);

  if (config_path.empty()) Fail(flags.Defaults() + "Error: no config file given\n", 2);
  const std::optional<int> level = util::ParseLogLevel(level_name);
  if (!level) Fail("unsupported log level\n", 2);
  util::slog::SetLevel(*level);
  util::flog::SetLevel(*util::flog::ParseLevel(level_name));

  auto [config, err] = ipstack::ParseConfig(config_path);
  if (err) Fail(err.Text() + "\n", 2);

  std::unique_ptr<repl::Repl> shell = repl::NewRepl();
  // start-up: bring up the IP layer (Initialize) here
  shell->RegisterCommand("exit", ExitCommand, "Terminate this program");
  // start-up: register the IP commands and the protocol-0 handler here
  // start-up: create the TCP node context (MakeNodeInfo) here; it owns the print queue
  // start-up: start the TCP node (StartNode) here
  // start-up: register the TCP commands here

  // start-up: printer task (the print queue moves into the TCP node context)
  util::Chan<std::string> print_queue(util::kPrintQueueCapacity);  // main never returns
  util::StartPrinter(print_queue).detach();

  shell->RunRepl();
  util::Exit(0);
}
