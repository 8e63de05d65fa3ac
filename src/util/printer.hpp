#pragma once
// The printer: writes every text put on a print queue to standard output, in queue order and
// unchanged (texts carry their own line ends). Other tasks queue texts instead of printing so
// that they never wait on the terminal.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "util/channel.hpp"
#include "util/output.hpp"
#include "util/output_barrier.hpp"

namespace util {

inline constexpr std::size_t kPrintQueueCapacity = 1000;

class Printer : public OutputBarrier {
 public:
  // The printer must be the queue's only receiver: it tells what has been written by counting.
  explicit Printer(Chan<std::string>& queue, std::function<void(std::string_view)> write = &Print)
      : queue_(queue), write_(std::move(write)) {}
  Printer(const Printer&) = delete;
  Printer& operator=(const Printer&) = delete;

  // Starts a task of its own. It runs until the queue is closed, and the queue and the printer
  // must outlive it.
  std::thread Start();
  // Serves the queue on the output's writer task instead (see ServeOnOutputTask), so the node
  // spends no task on it; the queue and the printer must outlive the process.
  void StartOnOutputTask();

  bool AwaitWritten(Clock::duration cap) override;

 private:
  void Written();

  Chan<std::string>& queue_;
  const std::function<void(std::string_view)> write_;
  std::mutex mtx_;
  std::condition_variable written_cv_;
  std::uint64_t written_ = 0;
};

}  // namespace util
