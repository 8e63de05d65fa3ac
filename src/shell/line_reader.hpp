#pragma once
// Where the command loop gets its lines: the terminal line editor when standard input is a
// terminal, plain lines otherwise.

#include <cstdio>
#include <memory>
#include <string>

#include "shell/line_assembler.hpp"

namespace shell {

class History;

// TooLong: a line over kMaxCommandLine came and was dropped.
enum class ReadStatus { Line, Interrupt, EndOfInput, TooLong };

class LineReader {
 public:
  virtual ~LineReader() = default;
  virtual ReadStatus ReadLine(std::string& line) = 0;
};

// Lines of `in` (read from its descriptor: nothing else may read it) without prompt or echo;
// entered lines go to `history` when it is given.
class PlainLineReader : public LineReader {
 public:
  PlainLineReader(std::FILE* in, History* history)
      : in_(in), history_(history), lines_(kMaxCommandLine) {}
  ReadStatus ReadLine(std::string& line) override;

 private:
  std::FILE* in_;
  History* history_;
  LineAssembler lines_;
  bool ended_ = false;
};

// The line editor on the terminal: prompt "> ", history (also searched case-insensitively),
// "^C" and the end of the loop on the interrupt key, "^D" on end of input.
std::unique_ptr<LineReader> NewTerminalLineReader(std::unique_ptr<History> history);

// Picks the reader for standard input, with the shared history file.
std::unique_ptr<LineReader> NewStdinLineReader();

}  // namespace shell
