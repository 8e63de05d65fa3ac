#include "util/output.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>

#include "util/text.hpp"

namespace util {

namespace {

// Writes all of text to standard output; false once the output is gone (closed pipe, error).
bool WriteAll(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

Output::Output(std::function<bool(std::string_view)> write) : write_(std::move(write)) {}

Output::~Output() {
  {
    std::lock_guard<std::mutex> g(mtx_);
    stopping_ = true;
  }
  work_cv_.notify_one();
  if (printer_.joinable()) printer_.join();
}

void Output::Start() {
  std::lock_guard<std::mutex> g(mtx_);
  if (started_) return;
  started_ = true;
  shell_ = std::this_thread::get_id();
  printer_ = std::thread([this] { Run(); });
}

void Output::Print(std::string_view text) {
  Add(text, true);
}

void Output::Printf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const std::string text = VSprintf(fmt, ap);
  va_end(ap);
  Print(text);
}

void Output::Queue(std::string_view text) {
  Add(text, false);
}

void Output::Add(std::string_view text, bool wait) {
  std::unique_lock<std::mutex> lk(mtx_);
  if (!started_) {
    // No printer yet: written at once, whole.
    write_(text);
    return;
  }
  if (closed_) return;
  const bool shell = std::this_thread::get_id() == shell_;
  wait = wait && shell;
  if (!shell && queued_bytes_ + text.size() > kOutputBacklogBytes) {
    ++dropped_;
    return;
  }
  if (wait && queue_.empty() && !writing_) {
    // Everything accepted before is written and the shell waits for its own text anyway: it
    // writes the text itself, without a round trip through the printer.
    writing_ = true;
    const std::uint64_t mine = ++accepted_;
    const std::uint64_t reader = reader_;
    lk.unlock();
    const bool ok = write_(text);
    lk.lock();
    Written(lk, mine, ok, reader);
    return;
  }
  queue_.emplace_back(text);
  queued_bytes_ += text.size();
  const std::uint64_t mine = ++accepted_;
  work_cv_.notify_one();
  if (wait) done_cv_.wait(lk, [&] { return closed_ || written_ >= mine; });
}

bool Output::AwaitWritten(Clock::duration cap) {
  std::unique_lock<std::mutex> lk(mtx_);
  if (!started_) return true;
  const std::uint64_t target = accepted_;
  return done_cv_.wait_for(lk, cap, [&] { return closed_ || written_ >= target; });
}

void Output::Reopen() {
  std::lock_guard<std::mutex> g(mtx_);
  ++reader_;
  closed_ = false;
}

bool Output::Closed() {
  std::lock_guard<std::mutex> g(mtx_);
  return closed_;
}

void Output::Run() {
  std::unique_lock<std::mutex> lk(mtx_);
  for (;;) {
    work_cv_.wait(lk, [&] { return (!queue_.empty() && !writing_) || stopping_; });
    if (stopping_) return;
    std::deque<std::string> batch;
    batch.swap(queue_);
    const std::uint64_t through = accepted_;
    const std::uint64_t reader = reader_;
    writing_ = true;
    lk.unlock();
    bool ok = true;
    for (const std::string& text : batch) {
      if (!(ok = write_(text))) break;
    }
    lk.lock();
    for (const std::string& text : batch) queued_bytes_ -= text.size();
    Written(lk, through, ok, reader);
  }
}

// Under the lock, after a write of everything accepted up to `through` (by the printer or the
// shell) to the reader of that number: what was queued meanwhile is the printer's to write next.
void Output::Written(std::unique_lock<std::mutex>& lk, std::uint64_t through, bool ok,
                     std::uint64_t reader) {
  written_ = through;
  if (!ok) {
    // Nobody will read any more: everything until a new reader comes is dropped quietly. A
    // reader gone before the output was reopened closes nothing.
    if (reader == reader_) {
      closed_ = true;
      queue_.clear();
      queued_bytes_ = 0;
    }
  } else if (dropped_ != 0 && queue_.empty()) {
    const std::string note = Sprintf("[%llu lines of output dropped while output was blocked]\n",
                                     static_cast<unsigned long long>(dropped_));
    dropped_ = 0;
    lk.unlock();
    const bool noted = write_(note);
    lk.lock();
    if (!noted) closed_ = true;
  }
  writing_ = false;
  done_cv_.notify_all();
  if (!queue_.empty()) work_cv_.notify_one();
}

Output& StandardOutput() {
  static Output* out = new Output(&WriteAll);
  return *out;
}

void Print(std::string_view text) {
  StandardOutput().Print(text);
}

void Printf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const std::string text = VSprintf(fmt, ap);
  va_end(ap);
  StandardOutput().Print(text);
}

void Queue(std::string_view text) {
  StandardOutput().Queue(text);
}

}  // namespace util
