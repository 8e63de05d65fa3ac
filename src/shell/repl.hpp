#pragma once
// The node's operator shell: an ordered list of named commands, and the loop that reads lines,
// splits them into words and runs the named command on the calling task.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/output.hpp"
#include "util/result.hpp"

namespace shell {

class LineReader;

// A command handler: takes the words after the command name and returns a result that the
// loop discards (handlers print their own messages).
using ReplCommand = std::function<util::Result<void>(const std::vector<std::string>&)>;

struct CommandInfo {
  std::string Name;
  ReplCommand Command;
  std::string InfoString;
};

class Repl {
 public:
  // The loop prints on `out` and, after each command, waits (at most 50 ms) for the texts the
  // command queued there; `out` must outlive the loop.
  explicit Repl(util::Output& out = util::StandardOutput()) : out_(out) {}

  // Appends a command; a repeated name is kept, and lookups find the first.
  void RegisterCommand(const std::string& name, ReplCommand command, const std::string& info);
  const CommandInfo* FindCommand(std::string_view name) const;
  // One "%10s %s\n" line per command, in registration order.
  void PrintUsage() const;

  // Runs the loop on standard input until end of input or the interrupt key.
  void RunRepl();
  // The loop itself on any line source.
  void RunLoop(LineReader& reader);

 private:
  std::vector<std::shared_ptr<CommandInfo>> command_list_;
  util::Output& out_;
};

std::unique_ptr<Repl> NewRepl();

}  // namespace shell
