#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>

#include "shell/history.hpp"
#include "shell/line_reader.hpp"

namespace shell {

ReadStatus PlainLineReader::ReadLine(std::string& line) {
  while (true) {
    switch (lines_.Take(line)) {
      case LineAssembler::Next::Line:
        if (history_) history_->Add(line);
        return ReadStatus::Line;
      case LineAssembler::Next::TooLong:
        return ReadStatus::TooLong;
      case LineAssembler::Next::None:
        break;
    }
    if (ended_) return ReadStatus::EndOfInput;
    char buf[1 << 16];
    const ssize_t n = ::read(::fileno(in_), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended_ = true;
      lines_.Finish();
      continue;
    }
    lines_.Feed(std::string_view(buf, static_cast<std::size_t>(n)));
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
