#include "shell/repl.hpp"

#include <chrono>

#include "shell/line_reader.hpp"
#include "util/logging.hpp"
#include "util/text.hpp"

namespace shell {
namespace {

// The longest wait for texts that a command queued for the printer to appear before the next
// prompt.
constexpr auto kPauseAfterCommand = std::chrono::milliseconds(50);

// "%10s": right-aligned in ten characters, never cut.
std::string PadLeft(const std::string& s, std::size_t width) {
  const std::size_t n = util::RuneCount(s);
  return n >= width ? s : std::string(width - n, ' ') + s;
}

}  // namespace

std::unique_ptr<Repl> NewRepl() {
  return std::make_unique<Repl>();
}

void Repl::RegisterCommand(const std::string& name, ReplCommand command, const std::string& info) {
  command_list_.push_back(
      std::make_shared<CommandInfo>(CommandInfo{name, std::move(command), info}));
}

const CommandInfo* Repl::FindCommand(std::string_view name) const {
  for (const auto& info : command_list_) {
    if (info->Name == name) return info.get();
  }
  return nullptr;
}

void Repl::PrintUsage() const {
  std::string text;
  for (const auto& info : command_list_)
    text += PadLeft(info->Name, 10) + " " + info->InfoString + "\n";
  out_.Print(text);
}

void Repl::RunRepl() {
  // Announced before and again after the line editor is set up: operators' scripts count both.
  const auto announce = [] { util::flog::Log().Info("Starting repl..."); };
  announce();
  std::unique_ptr<LineReader> reader = NewStdinLineReader();
  announce();
  RunLoop(*reader);
}

void Repl::RunLoop(LineReader& reader) {
  std::string line;
  while (true) {
    const ReadStatus status = reader.ReadLine(line);
    if (status == ReadStatus::TooLong) {
      out_.Print(util::Sprintf("Line discarded: longer than %zu bytes\n", kMaxCommandLine));
      continue;
    }
    if (status != ReadStatus::Line) return;
    const std::string_view trimmed = util::TrimSpace(line);
    if (trimmed.empty()) continue;
    std::vector<std::string> words = util::SplitEvery(trimmed, ' ');
    const std::string name = words.front();
    words.erase(words.begin());

    if (name == "help") {
      PrintUsage();
      continue;
    }
    const CommandInfo* info = FindCommand(name);
    if (info == nullptr) {
      out_.Print("Invalid command: " + name + "\nCommands: \n");
      PrintUsage();
      continue;
    }
    info->Command(words);
    out_.AwaitWritten(kPauseAfterCommand);
  }
}

}  // namespace shell
