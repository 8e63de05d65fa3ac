#include "util/output.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

class Writer {
 public:
  void Start(std::thread::id shell) {
    std::lock_guard<std::mutex> g(mtx_);
    if (started_) return;
    started_ = true;
    shell_ = shell;
    std::thread([this] { Run(); }).detach();
  }

  // False when no writer task runs: the caller writes itself.
  bool Print(std::string_view text) {
    std::unique_lock<std::mutex> lk(mtx_);
    if (!started_) return false;
    if (closed_) return true;
    const bool shell = std::this_thread::get_id() == shell_;
    if (!shell && queued_bytes_ + text.size() > kOutputBacklogBytes) {
      ++dropped_;
      return true;
    }
    if (shell && queue_.empty() && !writing_) {
      // Everything accepted before is written and the shell waits for its own text anyway:
      // it writes the text itself, without a round trip through the writer task.
      writing_ = true;
      const std::uint64_t mine = ++accepted_;
      const std::uint64_t reader = reader_;
      lk.unlock();
      const bool ok = WriteAll(text);
      lk.lock();
      Written(lk, mine, ok, reader);
      return true;
    }
    queue_.emplace_back(text);
    queued_bytes_ += text.size();
    const std::uint64_t mine = ++accepted_;
    work_cv_.notify_one();
    if (shell) done_cv_.wait(lk, [&] { return closed_ || written_ >= mine; });
    return true;
  }

  bool Await(Clock::duration cap) {
    std::unique_lock<std::mutex> lk(mtx_);
    if (!started_) return true;
    const std::uint64_t target = accepted_;
    return done_cv_.wait_for(lk, cap, [&] { return closed_ || written_ >= target; });
  }

  void Serve(std::function<void()> drain) {
    {
      std::lock_guard<std::mutex> g(mtx_);
      drains_.push_back(std::move(drain));
      poked_ = true;
    }
    work_cv_.notify_one();
  }

  void Wake() {
    {
      std::lock_guard<std::mutex> g(mtx_);
      poked_ = true;
    }
    work_cv_.notify_one();
  }

  void Reopen() {
    std::lock_guard<std::mutex> g(mtx_);
    ++reader_;
    closed_ = false;
  }

  bool Closed() {
    std::lock_guard<std::mutex> g(mtx_);
    return closed_;
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lk(mtx_);
    for (;;) {
      work_cv_.wait(lk, [&] { return (!queue_.empty() && !writing_) || poked_; });
      if (poked_) {
        // A wake that comes while the drains run sets poked_ again: nothing is left behind.
        poked_ = false;
        const std::vector<std::function<void()>> drains = drains_;
        lk.unlock();
        for (const std::function<void()>& drain : drains) drain();
        lk.lock();
        if (queue_.empty() || writing_) continue;
      }
      std::deque<std::string> batch;
      batch.swap(queue_);
      const std::uint64_t through = accepted_;
      const std::uint64_t reader = reader_;
      writing_ = true;
      lk.unlock();
      bool ok = true;
      for (const std::string& text : batch) {
        if (!(ok = WriteAll(text))) break;
      }
      lk.lock();
      for (const std::string& text : batch) queued_bytes_ -= text.size();
      Written(lk, through, ok, reader);
    }
  }

  // Under the lock, after a write of everything accepted up to `through` (by the writer task or
  // the shell) to the reader of that number: what was queued meanwhile is the writer task's to
  // write next.
  void Written(std::unique_lock<std::mutex>& lk, std::uint64_t through, bool ok,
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
      const bool noted = WriteAll(note);
      lk.lock();
      if (!noted) closed_ = true;
    }
    writing_ = false;
    // Closed output ends nothing: the drains still run, and what they print is dropped.
    done_cv_.notify_all();
    if (!queue_.empty()) work_cv_.notify_one();
  }

  std::mutex mtx_;
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  bool started_ = false;
  bool closed_ = false;
  bool poked_ = false;
  bool writing_ = false;  // a text is being written (by the writer task or the shell)
  std::vector<std::function<void()>> drains_;
  std::thread::id shell_;
  std::deque<std::string> queue_;
  std::size_t queued_bytes_ = 0;
  std::uint64_t accepted_ = 0;
  std::uint64_t written_ = 0;
  std::uint64_t dropped_ = 0;  // since the last note
  std::uint64_t reader_ = 0;   // how often the output was reopened
};

Writer& TheWriter() {
  static Writer* w = new Writer;  // never destroyed: detached tasks print until the process ends
  return *w;
}

std::mutex g_out_mtx;

}  // namespace

void MarkShellTask() {
  TheWriter().Start(std::this_thread::get_id());
}

bool AwaitOutput(Clock::duration cap) {
  return TheWriter().Await(cap);
}

void ServeOnOutputTask(std::function<void()> drain) {
  TheWriter().Serve(std::move(drain));
}

void WakeOutputTask() {
  TheWriter().Wake();
}

void ReopenOutput() {
  TheWriter().Reopen();
}

bool OutputClosed() {
  return TheWriter().Closed();
}

void Print(std::string_view text) {
  if (TheWriter().Print(text)) return;
  std::lock_guard<std::mutex> g(g_out_mtx);
  std::fflush(stdout);
  WriteAll(text);
}

void Printf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char small[512];
  va_list ap2;
  va_copy(ap2, ap);
  const int n = std::vsnprintf(small, sizeof small, fmt, ap);
  va_end(ap);
  if (n >= 0 && static_cast<std::size_t>(n) < sizeof small) {
    Print(std::string_view(small, static_cast<std::size_t>(n)));
  } else if (n >= 0) {
    std::string big(static_cast<std::size_t>(n) + 1, '\0');
    std::vsnprintf(big.data(), big.size(), fmt, ap2);
    big.resize(static_cast<std::size_t>(n));
    Print(big);
  }
  va_end(ap2);
}

}  // namespace util
