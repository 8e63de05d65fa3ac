#pragma once
// The shell's output, with its two ways of printing: Print writes a text directly, Queue puts it
// on the print queue for the printer. Each text is written whole and unchanged (texts carry their
// own line ends) and in the order accepted.
//
// Once Start has named the shell's task, the output has a printer task of its own and only the
// shell ever waits for it: the shell's Print returns once its text is written (after everything
// accepted before it); every other text, and whatever is queued, is handed to the printer and
// its task goes on (a connection event from the network loop, a test packet, a transfer's
// result). When nobody reads the output and the queue is full, texts of other tasks are dropped
// and counted, and the count is written once the output flows again; a closed output (a reader
// that went away) drops everything quietly until it is reopened on a new reader.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "util/clock.hpp"

namespace util {

// Texts the queue holds at most before other tasks' texts are dropped.
inline constexpr std::size_t kOutputBacklogBytes = 1 << 20;

class Output {
 public:
  // `write` writes all of a text to the reader; false once the reader is gone.
  explicit Output(std::function<bool(std::string_view)> write);
  ~Output();
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // The calling task is the shell's; starts the printer task.
  void Start();

  // Directly: the shell's text is written before Print returns; another task's is queued.
  void Print(std::string_view text);
  void Printf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  // For the printer: never waits.
  void Queue(std::string_view text);

  // Waits up to `cap` until every text accepted before the call has been written (or dropped
  // because the output is closed); true when that happened in time.
  bool AwaitWritten(Clock::duration cap);

  // The output is a new reader's (the shell socket's next client): it is written again, and a
  // write to the old one that fails afterwards closes nothing.
  void Reopen();
  // Whether the current reader went away (a write failed since the last reopen).
  bool Closed();

 private:
  void Add(std::string_view text, bool wait);
  void Run();
  void Written(std::unique_lock<std::mutex>& lk, std::uint64_t through, bool ok,
               std::uint64_t reader);

  const std::function<bool(std::string_view)> write_;
  std::mutex mtx_;
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  std::thread printer_;
  std::thread::id shell_;
  bool started_ = false;
  bool stopping_ = false;
  bool closed_ = false;
  bool writing_ = false;  // a text is being written (by the printer or the shell)
  std::deque<std::string> queue_;
  std::size_t queued_bytes_ = 0;
  std::uint64_t accepted_ = 0;
  std::uint64_t written_ = 0;
  std::uint64_t dropped_ = 0;  // since the last note
  std::uint64_t reader_ = 0;   // how often the output was reopened
};

// The process's standard output; never destroyed, as detached tasks print until the end.
Output& StandardOutput();

// The two ways of the standard output.
void Print(std::string_view text);
void Printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Queue(std::string_view text);

}  // namespace util
