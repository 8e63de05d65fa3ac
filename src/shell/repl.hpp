#pragma once
// The node's operator shell: an ordered list of named commands, and the loop that reads lines,
// splits them into words and runs the named command on the calling task.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/output.hpp"
#include "util/output_barrier.hpp"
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
  // Appends a command; a repeated name is kept, and lookups find the first.
  void RegisterCommand(const std::string& name, ReplCommand command, const std::string& info);
  const CommandInfo* FindCommand(std::string_view name) const;
  // One "%10s %s\n" line per command, in registration order.
  void PrintUsage() const;

  // Runs the loop on standard input until end of input or the interrupt key.
  void RunRepl();
  // The loop itself on any line source.
  void RunLoop(LineReader& reader);

  // Replaces where the loop's own output goes (standard output by default); for tests.
  void SetOutput(std::function<void(std::string_view)> out) { out_ = std::move(out); }
  // After each command the loop waits at the barrier (at most 50 ms) for the texts the command
  // queued; without one it pauses the full 50 ms. The barrier must outlive the loop.
  void SetOutputBarrier(util::OutputBarrier* barrier) { barrier_ = barrier; }

 private:
  std::vector<std::shared_ptr<CommandInfo>> command_list_;
  std::function<void(std::string_view)> out_ = &util::Print;
  util::OutputBarrier* barrier_ = nullptr;
};

std::unique_ptr<Repl> NewRepl();

}  // namespace shell
