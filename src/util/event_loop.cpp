#include "util/event_loop.hpp"

#include <linux/futex.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "util/text.hpp"

namespace util {

namespace {

util::Error Failed(const char* what, int err) {
  return util::Error(LoopError::Failed, Sprintf("network loop: %s: %s", what, std::strerror(err)));
}

util::Result<void> AddToEpoll(int epoll, int fd, void* tag) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = tag;
  if (::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev) != 0)
    return Unexpected(Failed("epoll_ctl", errno));
  return {};
}

}  // namespace

util::Result<std::unique_ptr<EventLoop>> EventLoop::Open(const TimeSource& time) {
  std::unique_ptr<EventLoop> loop(new EventLoop(time));
  loop->epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (loop->epoll_ < 0) return Unexpected(Failed("epoll_create1", errno));
  loop->event_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (loop->event_ < 0) return Unexpected(Failed("eventfd", errno));
  loop->timer_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (loop->timer_ < 0) return Unexpected(Failed("timerfd_create", errno));
  for (int* fd : {&loop->event_, &loop->timer_}) {
    if (util::Result<void> added = AddToEpoll(loop->epoll_, *fd, fd); !added) {
      return Unexpected(added.error());
    }
  }
  return loop;
}

EventLoop::~EventLoop() {
  Stop();
  for (int fd : {timer_, event_, epoll_}) {
    if (fd >= 0) ::close(fd);
  }
}

void EventLoop::Start() {
  Completion started;
  thread_ = std::thread([this, &started] {
    thread_id_ = std::this_thread::get_id();
    started.Release();
    Run();
  });
  started.Wait();
}

void EventLoop::Stop() {
  if (!thread_.joinable()) return;
  // The flag is set by posted work, so only the loop thread touches it and the current turn still
  // finishes. Call Stop from another thread, since a thread cannot join itself.
  Post([this] { stopping_ = true; });
  thread_.join();
}

util::Result<void> EventLoop::Watch(int fd, std::function<void()> on_readable) {
  auto fn = std::make_unique<std::function<void()>>(std::move(on_readable));
  if (util::Result<void> added = AddToEpoll(epoll_, fd, fn.get()); !added) return added;
  watches_[fd] = std::move(fn);
  return {};
}

void EventLoop::Unwatch(int fd) {
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
  // The handler may be the one running: it is freed at the end of the turn.
  if (auto it = watches_.find(fd); it != watches_.end()) {
    // Events already fetched for this turn may still carry the handler's address, so it has to
    // stay valid until the batch is done.
    retired_.push_back(std::move(it->second));
    watches_.erase(it);
  }
}

void EventLoop::AddTurnEndHook(std::function<void()> hook) {
  turn_end_hooks_.push_back(std::move(hook));
}

void EventLoop::Wake() {
  const std::uint64_t one = 1;
  while (::write(event_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void EventLoop::Completion::Wait() {
  std::uint32_t expected = Pending;
  if (!state_.compare_exchange_strong(expected, Sleeping, std::memory_order_acquire)) return;
  while (state_.load(std::memory_order_acquire) != Done) {
    ::syscall(SYS_futex, &state_, FUTEX_WAIT_PRIVATE, Sleeping, nullptr, nullptr, 0);
  }
}

void EventLoop::Completion::Release() {
  // After the exchange the waiter may return and free this object: only its address is used.
  std::atomic<std::uint32_t>* const state = &state_;
  if (state->exchange(Done, std::memory_order_release) == Sleeping) {
    ::syscall(SYS_futex, state, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }
}

void EventLoop::Post(std::function<void()> fn) {
  bool wake;
  {
    std::lock_guard<std::mutex> g(mtx_);
    posted_.push_back(std::move(fn));
    wake = std::exchange(asleep_, false);
  }
  if (wake) Wake();
}

void EventLoop::CallOffLoop(void (*fn)(void* context), void* context) {
  Completion done;
  struct Posted {
    EventLoop& Loop;
    void (*Fn)(void*);
    void* Context;
    Completion& Done;
  } posted{*this, fn, context, done};
  // One pointer: the posted work fits in the function object without an allocation.
  Post([p = &posted] {
    p->Fn(p->Context);
    p->Loop.Complete(p->Done);
  });
  done.Wait();
}

void EventLoop::Defer(std::function<void()> fn) {
  if (!InLoop()) {
    Post(std::move(fn));
    return;
  }
  deferred_.push_back(std::move(fn));
}

EventLoop::TimerId EventLoop::At(Clock::time_point when, std::function<void()> fn) {
  TimerId id;
  bool wake;
  {
    std::lock_guard<std::mutex> g(mtx_);
    id = ++next_timer_;
    auto it = deadlines_.emplace(when, id);
    timers_.emplace(id, std::make_pair(it, std::move(fn)));
    // The loop re-arms its timerfd before it sleeps; asleep, it is woken for that.
    wake = when < armed_for_ && std::exchange(asleep_, false);
  }
  if (wake) Wake();
  return id;
}

bool EventLoop::Cancel(TimerId id) {
  std::lock_guard<std::mutex> g(mtx_);
  auto it = timers_.find(id);
  // Absent means already cancelled or already taken by runDue, whose callback may be running or
  // finished.
  if (it == timers_.end()) return false;
  deadlines_.erase(it->second.first);
  timers_.erase(it);
  return true;
}

void EventLoop::RunPosted() {
  {
    std::lock_guard<std::mutex> g(mtx_);
    running_.swap(posted_);  // both keep their storage from turn to turn
  }
  for (auto& fn : running_) fn();
  running_.clear();
}

void EventLoop::RunDue() {
  const Clock::time_point now = Now();
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> g(mtx_);
      auto first = deadlines_.begin();
      if (first == deadlines_.end() || first->first > now) return;
      auto entry = timers_.find(first->second);
      fn = std::move(entry->second.second);
      timers_.erase(entry);
      deadlines_.erase(first);
    }
    fn();
  }
}

void EventLoop::EndTurn() {
  // Deferred work may defer more; it runs in this same turn.
  for (std::size_t i = 0; i < deferred_.size(); ++i) {
    std::function<void()> fn = std::move(deferred_[i]);
    fn();
  }
  deferred_.clear();
  for (auto& hook : turn_end_hooks_) hook();
  for (Completion* c : completed_) c->Release();
  completed_.clear();
  for (auto& fn : after_turn_) fn();
  after_turn_.clear();
  retired_.clear();
}

bool EventLoop::Rearm() {
  std::lock_guard<std::mutex> g(mtx_);
  const Clock::time_point next =
      deadlines_.empty() ? Clock::time_point::max() : deadlines_.begin()->first;
  asleep_ = posted_.empty();
  if (time_ != &SystemTime()) {
    // The timerfd keeps the system's time: on a clock of its own the loop sleeps only while
    // nothing is due, and a move of the clock reaches it with the next posted call.
    asleep_ = asleep_ && next > Now();
    return asleep_;
  }
  if (next == armed_for_) return asleep_;
  armed_for_ = next;
  itimerspec due{};
  if (next != Clock::time_point::max()) {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(next.time_since_epoch()).count();
    // 0 would disarm the timer: a deadline in the past fires at the earliest instant instead.
    due.it_value.tv_sec = ns / 1000000000;
    due.it_value.tv_nsec = ns % 1000000000;
    if (due.it_value.tv_sec == 0 && due.it_value.tv_nsec == 0) due.it_value.tv_nsec = 1;
  }
  ::timerfd_settime(timer_, TFD_TIMER_ABSTIME, &due, nullptr);
  return asleep_;
}

void EventLoop::Run() {
  std::array<epoll_event, 64> events;
  while (!stopping_) {
    // Work posted meanwhile runs after a look at the sockets that does not wait.
    const int timeout = Rearm() ? -1 : 0;
    const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), timeout);
    {
      std::lock_guard<std::mutex> g(mtx_);
      asleep_ = false;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      // Only a broken epoll descriptor gets here, and a node without its loop can do nothing:
      // there is no caller to return to on this thread, so it stops with the reason.
      std::fprintf(stderr, "%s\n", Failed("epoll_wait", errno).Text().c_str());
      std::abort();
    }
    for (int i = 0; i < n; ++i) {
      void* tag = events[static_cast<std::size_t>(i)].data.ptr;
      std::uint64_t count;
      if (tag == &event_) {
        while (::read(event_, &count, sizeof count) < 0 && errno == EINTR) {
        }
      } else if (tag == &timer_) {
        while (::read(timer_, &count, sizeof count) < 0 && errno == EINTR) {
        }
        std::lock_guard<std::mutex> g(mtx_);
        armed_for_ = Clock::time_point::max();  // expired: armed for nothing
      } else {
        (*static_cast<std::function<void()>*>(tag))();
      }
    }
    RunPosted();
    RunDue();
    EndTurn();
  }
}

void Timer::ResetAt(Clock::time_point when) {
  std::lock_guard<std::mutex> g(mtx_);
  // Cancelling an id that has already fired does nothing, as ids count up and are not reused.
  if (id_ != 0) loop_.Cancel(id_);
  id_ = loop_.At(when, fn_);
}

void Timer::Stop() {
  std::lock_guard<std::mutex> g(mtx_);
  if (id_ != 0) loop_.Cancel(id_);
  id_ = 0;
}

}  // namespace util
