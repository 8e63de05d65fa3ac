/*
 * Reads commands as plain lines and picks between this reader and the terminal editor, depending
 * on whether standard input is a terminal.
 */
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "shell/history.hpp"
#include "shell/line_reader.hpp"

namespace shell {

PlainLineReader::~PlainLineReader() {
  std::free(buf_);
}

ReadStatus PlainLineReader::ReadLine(std::string& line) {
  while (true) {
    // getline returns -1 at end of input without setting errno; a stale EINTR left there would
    // make the loop retry for ever.
    errno = 0;
    const ssize_t n = ::getline(&buf_, &cap_, in_);
    if (n < 0) {
      if (errno == EINTR) {
        std::clearerr(in_);
        continue;
      }
      return ReadStatus::EndOfInput;
    }
    line.assign(buf_, static_cast<std::size_t>(n));
    // A last line without a newline is still returned whole.
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (history_) history_->Add(line);
    return ReadStatus::Line;
  }
}

std::unique_ptr<LineReader> NewStdinLineReader() {
  auto history = std::make_unique<History>(kHistoryFile);
  if (::isatty(STDIN_FILENO)) return NewTerminalLineReader(std::move(history));

  // The plain reader keeps its history alive for as long as it reads.
  class OwningPlainReader : public PlainLineReader {
   public:
    // The base takes the raw pointer first, before the move empties h.
    explicit OwningPlainReader(std::unique_ptr<History> h)
        : PlainLineReader(stdin, h.get()), history_(std::move(h)) {}

   private:
    std::unique_ptr<History> history_;
  };
  return std::make_unique<OwningPlainReader>(std::move(history));
}

}  // namespace shell
