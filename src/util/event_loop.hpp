#pragma once
// The node's network loop: one thread that waits, in one epoll_wait, for readable sockets, for
// work other threads post (an eventfd) and for the earliest deadline (a timerfd).
//
// A turn handles what is ready: the readable sockets (each handler takes a batch of what is
// queued), the posted work, the deadlines that are due. Then it runs the work deferred to the
// turn's end (in the order deferred, including work deferred meanwhile), then the end-of-turn
// hooks (the output of the turn leaves there), and last releases the callers whose posted calls
// ran in the turn. Everything the loop owns is touched on its thread only.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "util/clock.hpp"
#include "util/result.hpp"

namespace util {

// The code of a loop that could not be set up or could not watch a socket.
enum class LoopError { Failed };

class EventLoop {
 public:
  // Makes the loop's epoll, eventfd and timerfd; the error names the call that failed. The loop
  // keeps the time of `time`, which must outlive it.
  static Result<std::unique_ptr<EventLoop>> Open(const TimeSource& time = SystemTime());
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Starts the loop's thread. Watches and hooks added before are in place from the first turn.
  void Start();
  // Ends the loop after its current turn and waits for its thread.
  void Stop();

  // The node's time: every reading of the time in the node is this one (any thread).
  Clock::time_point Now() const { return time_->Now(); }
  const TimeSource& Time() const { return *time_; }

  // Whether the calling thread is the loop's.
  bool InLoop() const { return std::this_thread::get_id() == thread_id_; }

  // Calls on_readable on the loop each turn in which fd has something to read (level
  // triggered: a handler that leaves datagrams queued is called again next turn). On the loop
  // or before Start.
  Result<void> Watch(int fd, std::function<void()> on_readable);
  void Unwatch(int fd);
  // Runs after every turn's deferred work, in the order added. On the loop or before Start.
  void AddTurnEndHook(std::function<void()> hook);

  // A caller waiting for work it posted: Complete releases it once the turn has ended. The
  // caller sleeps in the kernel at once (no spinning first), and the loop makes a wake-up call
  // only when the caller is asleep.
  class Completion {
   public:
    void Wait();

   private:
    friend class EventLoop;
    void Release();
    enum : std::uint32_t { Pending, Sleeping, Done };
    std::atomic<std::uint32_t> state_{Pending};
  };

  // Any thread: runs fn on the loop in its next turn.
  void Post(std::function<void()> fn);
  // Runs fn on the loop and returns once the turn that ran it has ended (what it sent has
  // left). On the loop itself fn runs at once.
  template <class Fn>
  void Call(Fn&& fn) {
    if (InLoop()) {
      fn();
      return;
    }
    using F = std::remove_reference_t<Fn>;
    CallOffLoop([](void* f) { (*static_cast<F*>(f))(); },
                const_cast<void*>(static_cast<const void*>(&fn)));
  }
  // On the loop: releases the waiter when the current turn ends.
  void Complete(Completion& done) { completed_.push_back(&done); }
  // On the loop: runs fn last in the current turn, with the waiters' release, after the turn's
  // output has left. For waking another thread: woken earlier, it would compete with the
  // loop's sending for the core.
  void AfterTurn(std::function<void()> fn) { after_turn_.push_back(std::move(fn)); }

  // On the loop: runs fn at the end of the current turn. Off the loop fn runs in the next turn.
  void Defer(std::function<void()> fn);

  // Any thread: runs fn on the loop in the first turn at or after `when`, unless cancelled.
  using TimerId = std::uint64_t;
  TimerId At(Clock::time_point when, std::function<void()> fn);
  TimerId After(Clock::duration d, std::function<void()> fn) {
    return At(Now() + d, std::move(fn));
  }
  // True when the deadline was still pending and is now removed.
  bool Cancel(TimerId id);

 private:
  explicit EventLoop(const TimeSource& time) : time_(&time) {}
  void Run();
  void CallOffLoop(void (*fn)(void* context), void* context);
  void Wake();
  void RunPosted();
  void RunDue();
  void EndTurn();
  // Arms the timerfd for the earliest deadline; true when nothing posted waits, so the loop may
  // sleep.
  bool Rearm();

  const TimeSource* time_;
  int epoll_ = -1;
  int event_ = -1;  // eventfd: posted work or a new earliest deadline
  int timer_ = -1;  // timerfd: the earliest deadline
  std::thread thread_;
  std::thread::id thread_id_;
  bool stopping_ = false;  // on the loop

  std::unordered_map<int, std::unique_ptr<std::function<void()>>> watches_;
  std::vector<std::unique_ptr<std::function<void()>>> retired_;  // unwatched this turn
  std::vector<std::function<void()>> turn_end_hooks_;

  std::vector<std::function<void()>> deferred_;
  std::vector<Completion*> completed_;
  std::vector<std::function<void()>> after_turn_;
  std::vector<std::function<void()>> running_;  // the posted work a turn runs

  std::mutex mtx_;  // over posted_, the deadlines, armed_for_ and asleep_
  std::vector<std::function<void()>> posted_;
  std::multimap<Clock::time_point, TimerId> deadlines_;
  std::unordered_map<TimerId, std::pair<std::multimap<Clock::time_point, TimerId>::iterator,
                                        std::function<void()>>>
      timers_;
  TimerId next_timer_ = 0;
  Clock::time_point armed_for_ = Clock::time_point::max();
  // The loop is in (or about to enter) epoll_wait with nothing posted: the next Post, or a
  // deadline earlier than the armed one, writes the eventfd. While the loop is awake it finds
  // posted work and new deadlines before it sleeps, so nobody needs to write.
  bool asleep_ = false;
};

// A re-armable deadline on a loop: only the latest ResetAt counts, earlier ones are cancelled.
class Timer {
 public:
  Timer(EventLoop& loop, std::function<void()> fn) : loop_(loop), fn_(std::move(fn)) {}
  ~Timer() { Stop(); }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  void ResetAt(Clock::time_point when);
  void Stop();

 private:
  EventLoop& loop_;
  std::function<void()> fn_;
  std::mutex mtx_;
  EventLoop::TimerId id_ = 0;
};

}  // namespace util
