#include "util/printer.hpp"

namespace util {

std::thread Printer::Start() {
  return std::thread([this] {
    while (std::optional<std::string> text = queue_.Recv()) {
      write_(*text);
      Written();
    }
  });
}

void Printer::StartOnOutputTask() {
  queue_.OnArrival(&WakeOutputTask);
  // Takes only what is there: a wait here would stall every other text of the process.
  ServeOnOutputTask([this] {
    while (std::optional<std::string> text = queue_.TryRecv()) {
      write_(*text);
      Written();
    }
  });
}

void Printer::Written() {
  {
    std::lock_guard<std::mutex> g(mtx_);
    ++written_;
  }
  written_cv_.notify_all();
}

bool Printer::AwaitWritten(Clock::duration cap) {
  // Texts leave the queue in order and only through this printer, so once as many have been
  // written as had entered the queue by now, every one of those has been written.
  const Clock::time_point end = Clock::now() + cap;
  const std::uint64_t target = queue_.Accepted();
  {
    std::unique_lock<std::mutex> lk(mtx_);
    if (!written_cv_.wait_until(lk, end, [&] { return written_ >= target; })) return false;
  }
  return AwaitOutput(end - Clock::now());
}

}  // namespace util
