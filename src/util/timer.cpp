/*
 * Runs callbacks at their deadlines on one detached thread. At files an entry under the service's
 * mutex; Run sleeps until the earliest deadline, removes that entry and calls it with the mutex
 * released. Timer builds on this by remembering the id of its latest entry and cancelling it
 * before arming another.
 */
#include "util/timer.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace util {

// A pending id is in both containers, and they change together under mtx. The stored iterator lets
// Cancel erase from the queue without a search; it stays valid while other entries come and go.
struct TimerService::Impl {
  std::mutex mtx;
  std::condition_variable cv;
  std::multimap<Clock::time_point, std::uint64_t> queue;
  std::unordered_map<
      std::uint64_t,
      std::pair<std::multimap<Clock::time_point, std::uint64_t>::iterator, std::function<void()>>>
      entries;
  std::uint64_t next_id = 0;
};

TimerService& TimerService::Instance() {
  // Never destroyed: the thread lives until the process ends.
  static TimerService* service = new TimerService();
  return *service;
}

TimerService::TimerService() : impl_(new Impl) {
  std::thread([this] { Run(); }).detach();
}

std::uint64_t TimerService::At(Clock::time_point when, std::function<void()> fn) {
  std::uint64_t id;
  bool earliest;
  {
    std::lock_guard<std::mutex> g(impl_->mtx);
    // Incremented first, so ids start at 1 and Timer can use 0 for "none".
    id = ++impl_->next_id;
    auto it = impl_->queue.emplace(when, id);
    impl_->entries.emplace(id, std::make_pair(it, std::move(fn)));
    earliest = it == impl_->queue.begin();
  }
  // A later deadline needs no wake-up, since Run looks at the queue again after its current wait.
  if (earliest) impl_->cv.notify_one();
  return id;
}

// Returns false once Run has taken the entry, and does not wait for a callback already under way.
bool TimerService::Cancel(std::uint64_t id) {
  std::lock_guard<std::mutex> g(impl_->mtx);
  auto it = impl_->entries.find(id);
  if (it == impl_->entries.end()) return false;
  impl_->queue.erase(it->second.first);
  impl_->entries.erase(it);
  return true;
}

void TimerService::Run() {
  std::unique_lock<std::mutex> lk(impl_->mtx);
  for (;;) {
    if (impl_->queue.empty()) {
      impl_->cv.wait(lk);
      continue;
    }
    auto first = impl_->queue.begin();
    if (Clock::now() < first->first) {
      // A copy: Cancel may erase the entry (and its key) while the lock is released.
      const Clock::time_point when = first->first;
      impl_->cv.wait_until(lk, when);
      continue;
    }
    const std::uint64_t id = first->second;
    impl_->queue.erase(first);
    auto e = impl_->entries.find(id);
    std::function<void()> fn = std::move(e->second.second);
    impl_->entries.erase(e);
    // Released so that the callback can itself call At or Cancel, which lock the same mutex.
    lk.unlock();
    fn();
    lk.lock();
  }
}

void Timer::ResetAt(Clock::time_point when) {
  std::lock_guard<std::mutex> g(mtx_);
  // The id may belong to an entry that has already run; Cancel then finds nothing, as ids count
  // upwards and are not handed out again.
  if (id_ != 0) TimerService::Instance().Cancel(id_);
  id_ = TimerService::Instance().At(when, fn_);
}

void Timer::Stop() {
  std::lock_guard<std::mutex> g(mtx_);
  if (id_ != 0) TimerService::Instance().Cancel(id_);
  id_ = 0;
}

}  // namespace util
