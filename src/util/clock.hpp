#pragma once
// The node's one clock: monotonic, for deadlines and round-trip times. `Clock` is the kind of
// time the node keeps; a `TimeSource` is where it reads the time. The network loop holds the
// node's source (`EventLoop::Now`) and every part of the node reads the time there, so a test
// can run a whole node on a clock of its own (`ManualTime`).

#include <atomic>
#include <chrono>

namespace util {

using Clock = std::chrono::steady_clock;

class TimeSource {
 public:
  virtual ~TimeSource() = default;
  virtual Clock::time_point Now() const = 0;
};

// The system's monotonic clock.
const TimeSource& SystemTime();

// A clock that moves only when told to; any thread may read and move it. A loop on it learns
// of a move at its next turn (a posted call wakes it).
class ManualTime final : public TimeSource {
 public:
  explicit ManualTime(Clock::time_point start) : now_(start.time_since_epoch().count()) {}
  Clock::time_point Now() const override {
    return Clock::time_point(Clock::duration(now_.load(std::memory_order_acquire)));
  }
  void Advance(Clock::duration d) { now_.fetch_add(d.count(), std::memory_order_acq_rel); }

 private:
  std::atomic<Clock::rep> now_;
};

}  // namespace util
