// The line editor on a terminal, built on GNU readline.
//
// The interrupt key must end the loop (status 0) rather than kill the process, so while the
// editor owns the terminal the key does not raise a signal: it arrives as a character that is
// bound to end the line.

#include <readline/history.h>
#include <readline/readline.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "shell/history.hpp"
#include "shell/line_reader.hpp"
#include "util/output.hpp"

namespace shell {
namespace {

constexpr int kInterruptKey = 3;  // Ctrl-C

// Set by the interrupt key binding during one readline call (main task only).
bool g_interrupted = false;

int OnInterruptKey(int, int) {
  g_interrupted = true;
  rl_point = rl_end;
  rl_redisplay();
  rl_done = 1;
  return 0;
}

void PrepTerminal(int meta_flag) {
  rl_prep_terminal(meta_flag);
  termios t{};
  const int fd = fileno(rl_instream);
  if (tcgetattr(fd, &t) == 0) {
    t.c_lflag &= ~static_cast<tcflag_t>(ISIG);
    tcsetattr(fd, TCSADRAIN, &t);
  }
}

class TerminalLineReader : public LineReader {
 public:
  explicit TerminalLineReader(std::unique_ptr<History> history) : history_(std::move(history)) {
    rl_instream = stdin;
    rl_outstream = stdout;
    rl_readline_name = "ipnode";
    rl_initialize();
    // Older readline versions lack case-insensitive search; binding an unknown variable would
    // print a complaint.
    if (rl_variable_value("search-ignore-case") != nullptr) {
      rl_variable_bind("search-ignore-case", "on");
    }
    // Bracketed paste returns the cursor to the line start when the editor lets go of the
    // terminal, which would put "^C" and "^D" over the prompt.
    rl_variable_bind("enable-bracketed-paste", "off");
    rl_bind_key(kInterruptKey, OnInterruptKey);
    rl_prep_term_function = PrepTerminal;
    using_history();
    stifle_history(static_cast<int>(kHistoryLimit));
    for (const std::string& entry : history_->Entries()) add_history(entry.c_str());
  }

  ReadStatus ReadLine(std::string& line) override {
    g_interrupted = false;
    char* text = readline("> ");
    if (g_interrupted) {
      std::free(text);
      util::Print("^C\n");
      return ReadStatus::Interrupt;
    }
    if (text == nullptr) {
      util::Print("^D\n");
      return ReadStatus::EndOfInput;
    }
    line = text;
    std::free(text);
    if (history_->Add(line)) add_history(line.c_str());
    return ReadStatus::Line;
  }

 private:
  std::unique_ptr<History> history_;
};

}  // namespace

std::unique_ptr<LineReader> NewTerminalLineReader(std::unique_ptr<History> history) {
  return std::make_unique<TerminalLineReader>(std::move(history));
}

}  // namespace shell
