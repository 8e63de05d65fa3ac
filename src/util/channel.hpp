#pragma once
// Channels with Go-like semantics: capacity 0 is a rendezvous (a send returns only once a
// receiver has taken the value), capacity N buffers up to N values. Closing wakes every waiter:
// receivers drain what is buffered and then see Closed; blocked senders fail.
// Select2 waits on two channels and an optional deadline at once.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "util/clock.hpp"

namespace util {

enum class RecvStatus { Ok, Timeout, Closed };

// Shared wake-up of one Select2 call; channels signal it when a value arrives or they close.
struct SelectWaker {
  std::mutex mtx;
  std::condition_variable cv;
  bool signaled = false;

  void Signal() {
    {
      std::lock_guard<std::mutex> g(mtx);
      signaled = true;
    }
    cv.notify_all();
  }
};

template <class T>
class Chan {
 public:
  explicit Chan(std::size_t capacity = 0) : capacity_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  std::size_t Capacity() const { return capacity_; }

  // Blocks until the value is buffered (capacity > 0) or taken (capacity 0).
  // Returns false, dropping the value, when the channel is or becomes closed.
  bool Send(T value) {
    std::unique_lock<std::mutex> lk(mtx_);
    if (capacity_ > 0) {
      send_cv_.wait(lk, [&] { return closed_ || items_.size() < capacity_; });
      if (closed_) return false;
      PushLocked(std::move(value));
      return true;
    }
    if (closed_) return false;
    const std::uint64_t ticket = PushLocked(std::move(value));
    send_cv_.wait(lk, [&] { return taken_ >= ticket || closed_; });
    return taken_ >= ticket;
  }

  // Never blocks. Capacity > 0: buffers if there is room. Capacity 0: succeeds only when a
  // receiver is waiting right now, which then takes the value.
  bool TrySend(T value) {
    std::unique_lock<std::mutex> lk(mtx_);
    if (closed_) return false;
    if (capacity_ > 0) {
      if (items_.size() >= capacity_) return false;
      PushLocked(std::move(value));
      return true;
    }
    if (waiting_receivers_ <= items_.size()) return false;
    const std::uint64_t ticket = PushLocked(std::move(value));
    // A waiting Select2 may take from its other channel instead; then the value is withdrawn.
    send_cv_.wait(lk, [&] { return taken_ >= ticket || closed_ || waiting_receivers_ == 0; });
    if (taken_ >= ticket) return true;
    RetractLocked(ticket);
    return false;
  }

  // Never blocks: buffers the value even past the capacity (false only once closed). For
  // producers that must never wait and whose values are few by nature, such as reports of
  // connection events; everything else keeps to the capacity.
  bool Push(T value) {
    std::lock_guard<std::mutex> g(mtx_);
    if (closed_ || capacity_ == 0) return false;
    PushLocked(std::move(value));
    return true;
  }

  // Blocks until a value arrives; nullopt once the channel is closed and drained.
  std::optional<T> Recv() {
    T out{};
    if (RecvUntilImpl(out, std::nullopt) == RecvStatus::Ok) return std::optional<T>(std::move(out));
    return std::nullopt;
  }

  RecvStatus RecvFor(T& out, Clock::duration timeout) {
    return RecvUntilImpl(out, Clock::now() + timeout);
  }
  RecvStatus RecvUntil(T& out, Clock::time_point deadline) { return RecvUntilImpl(out, deadline); }

  std::optional<T> TryRecv() {
    std::lock_guard<std::mutex> g(mtx_);
    if (items_.empty()) return std::nullopt;
    return PopLocked();
  }

  void Close() {
    {
      std::lock_guard<std::mutex> g(mtx_);
      if (closed_) return;
      closed_ = true;
      if (capacity_ == 0) items_.clear();  // pending rendezvous senders fail
      // Signalled under the lock: a Select2 removes its waker under it before the waker dies.
      for (SelectWaker* w : wakers_) w->Signal();
    }
    recv_cv_.notify_all();
    send_cv_.notify_all();
  }

  bool IsClosed() const {
    std::lock_guard<std::mutex> g(mtx_);
    return closed_;
  }

  std::size_t Len() const {
    std::lock_guard<std::mutex> g(mtx_);
    return capacity_ > 0 ? items_.size() : 0;
  }

  // How many values receivers have taken so far plus how many wait in the channel: on a
  // buffered channel, every value a send has put in so far.
  std::uint64_t Accepted() const {
    std::lock_guard<std::mutex> g(mtx_);
    return received_ + items_.size();
  }

  // Select2 support: register a waker as a waiting receiver, try a non-blocking receive.
  void AddWaker(SelectWaker* w) {
    std::lock_guard<std::mutex> g(mtx_);
    wakers_.push_back(w);
    ++waiting_receivers_;
  }
  void RemoveWaker(SelectWaker* w) {
    {
      std::lock_guard<std::mutex> g(mtx_);
      auto it = std::find(wakers_.begin(), wakers_.end(), w);
      if (it == wakers_.end()) return;
      wakers_.erase(it);
      --waiting_receivers_;
    }
    send_cv_.notify_all();
  }
  // Ok with a value, Closed when closed and drained, Timeout when nothing is there yet.
  RecvStatus Poll(T& out) {
    std::unique_lock<std::mutex> lk(mtx_);
    if (!items_.empty()) {
      out = PopLocked();
      lk.unlock();
      send_cv_.notify_all();
      return RecvStatus::Ok;
    }
    return closed_ ? RecvStatus::Closed : RecvStatus::Timeout;
  }

 private:
  std::uint64_t PushLocked(T value) {
    const std::uint64_t ticket = ++pushed_;
    items_.emplace_back(ticket, std::move(value));
    recv_cv_.notify_one();
    for (SelectWaker* w : wakers_) w->Signal();
    return ticket;
  }

  T PopLocked() {
    T v = std::move(items_.front().second);
    taken_ = items_.front().first;
    ++received_;
    items_.pop_front();
    if (capacity_ > 0) send_cv_.notify_one();
    return v;
  }

  void RetractLocked(std::uint64_t ticket) {
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      if (it->first == ticket) {
        items_.erase(it);
        return;
      }
    }
  }

  RecvStatus RecvUntilImpl(T& out, std::optional<Clock::time_point> deadline) {
    std::unique_lock<std::mutex> lk(mtx_);
    ++waiting_receivers_;
    auto ready = [&] { return !items_.empty() || closed_; };
    bool ok = true;
    if (deadline) {
      ok = recv_cv_.wait_until(lk, *deadline, ready);
    } else {
      recv_cv_.wait(lk, ready);
    }
    --waiting_receivers_;
    if (!items_.empty()) {
      out = PopLocked();
      lk.unlock();
      send_cv_.notify_all();
      return RecvStatus::Ok;
    }
    if (!ok) {
      lk.unlock();
      send_cv_.notify_all();  // a TrySend may be waiting for a receiver that just left
      return RecvStatus::Timeout;
    }
    return RecvStatus::Closed;
  }

  const std::size_t capacity_;
  mutable std::mutex mtx_;
  std::condition_variable recv_cv_;
  std::condition_variable send_cv_;
  std::deque<std::pair<std::uint64_t, T>> items_;
  std::uint64_t pushed_ = 0;
  std::uint64_t taken_ = 0;
  std::uint64_t received_ = 0;
  std::size_t waiting_receivers_ = 0;
  bool closed_ = false;
  std::vector<SelectWaker*> wakers_;
};

// Result of Select2: which channel delivered (0 or 1, -1 on timeout) and how.
struct SelectResult {
  int index = -1;
  RecvStatus status = RecvStatus::Timeout;
};

// Waits on whichever comes first: a value (or close) on `a`, on `b`, or the deadline.
template <class A, class B>
SelectResult Select2(Chan<A>& a, A& out_a, Chan<B>& b, B& out_b,
                     std::optional<Clock::time_point> deadline = std::nullopt) {
  SelectWaker waker;
  a.AddWaker(&waker);
  b.AddWaker(&waker);
  SelectResult result;
  for (;;) {
    RecvStatus st = a.Poll(out_a);
    if (st != RecvStatus::Timeout) {
      result = {0, st};
      break;
    }
    st = b.Poll(out_b);
    if (st != RecvStatus::Timeout) {
      result = {1, st};
      break;
    }
    std::unique_lock<std::mutex> lk(waker.mtx);
    if (deadline) {
      if (!waker.cv.wait_until(lk, *deadline, [&] { return waker.signaled; })) {
        lk.unlock();
        result = {-1, RecvStatus::Timeout};
        break;
      }
    } else {
      waker.cv.wait(lk, [&] { return waker.signaled; });
    }
    waker.signaled = false;
  }
  a.RemoveWaker(&waker);
  b.RemoveWaker(&waker);
  return result;
}

}  // namespace util
