#pragma once
// One node-wide timer thread. Short-lived waits (retransmission deadlines, probe delays) are
// entries in its queue rather than threads of their own. Callbacks run on the timer thread and
// must not block.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

#include "util/clock.hpp"

namespace util {

class TimerService {
 public:
  static TimerService& Instance();

  // Runs fn at `when` unless cancelled first. Returns an id for Cancel.
  std::uint64_t At(Clock::time_point when, std::function<void()> fn);
  std::uint64_t After(Clock::duration d, std::function<void()> fn) {
    return At(Clock::now() + d, std::move(fn));
  }
  // True when the entry was still pending and is now removed.
  bool Cancel(std::uint64_t id);

 private:
  TimerService();
  void Run();
  struct Impl;
  Impl* impl_;
};

// A re-armable deadline: only the latest Reset counts, earlier ones are cancelled.
class Timer {
 public:
  explicit Timer(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~Timer() { Stop(); }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  void ResetAt(Clock::time_point when);
  void Stop();

 private:
  std::function<void()> fn_;
  std::mutex mtx_;
  std::uint64_t id_ = 0;
};

}  // namespace util
