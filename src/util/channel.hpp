#pragma once
// A bounded queue between tasks: Send waits while `capacity` values are buffered, Recv waits
// for a value. Closing wakes every waiter: receivers drain what is buffered and then see the
// end; blocked senders fail.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace util {

template <class T>
class Chan {
 public:
  explicit Chan(std::size_t capacity) : capacity_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  std::size_t Capacity() const { return capacity_; }

  // Blocks until the value is buffered. Returns false, dropping the value, when the channel is
  // or becomes closed.
  bool Send(T value) {
    std::unique_lock<std::mutex> lk(mtx_);
    send_cv_.wait(lk, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    PushLocked(std::move(value));
    Arrived(lk);
    return true;
  }

  // Never blocks: buffers the value if there is room.
  bool TrySend(T value) {
    std::unique_lock<std::mutex> lk(mtx_);
    if (closed_ || items_.size() >= capacity_) return false;
    PushLocked(std::move(value));
    Arrived(lk);
    return true;
  }

  // Never blocks: buffers the value even past the capacity (false only once closed). For
  // producers that must never wait and whose values are few by nature, such as reports of
  // connection events; everything else keeps to the capacity.
  bool Push(T value) {
    std::unique_lock<std::mutex> lk(mtx_);
    if (closed_) return false;
    PushLocked(std::move(value));
    Arrived(lk);
    return true;
  }

  // Never blocks: the oldest buffered value, or nullopt when none is buffered.
  std::optional<T> TryRecv() {
    std::unique_lock<std::mutex> lk(mtx_);
    if (items_.empty()) return std::nullopt;
    return Take(lk);
  }

  // Called after every value that enters the channel, outside the channel's lock: lets a task
  // that serves this channel among other work (with TryRecv) learn that there is something to
  // take, instead of blocking in Recv.
  void OnArrival(std::function<void()> wake) {
    std::lock_guard<std::mutex> g(mtx_);
    wake_ = std::move(wake);
  }

  // Blocks until a value arrives; nullopt once the channel is closed and drained.
  std::optional<T> Recv() {
    std::unique_lock<std::mutex> lk(mtx_);
    recv_cv_.wait(lk, [&] { return !items_.empty() || closed_; });
    if (items_.empty()) return std::nullopt;
    return Take(lk);
  }

  void Close() {
    {
      std::lock_guard<std::mutex> g(mtx_);
      closed_ = true;
    }
    recv_cv_.notify_all();
    send_cv_.notify_all();
  }

  std::size_t Len() const {
    std::lock_guard<std::mutex> g(mtx_);
    return items_.size();
  }

  // How many values receivers have taken so far plus how many wait in the channel: every value
  // a send has put in so far.
  std::uint64_t Accepted() const {
    std::lock_guard<std::mutex> g(mtx_);
    return received_ + items_.size();
  }

 private:
  void PushLocked(T value) {
    items_.push_back(std::move(value));
    recv_cv_.notify_one();
  }
  // Takes the oldest value (there is one) and releases the lock.
  T Take(std::unique_lock<std::mutex>& lk) {
    T v = std::move(items_.front());
    items_.pop_front();
    ++received_;
    lk.unlock();
    send_cv_.notify_one();
    return v;
  }
  // Releases the lock and tells the serving task, if one asked.
  void Arrived(std::unique_lock<std::mutex>& lk) {
    if (!wake_) return;
    const std::function<void()> wake = wake_;
    lk.unlock();
    wake();
  }

  const std::size_t capacity_;
  mutable std::mutex mtx_;
  std::condition_variable recv_cv_;
  std::condition_variable send_cv_;
  std::deque<T> items_;
  std::uint64_t received_ = 0;
  bool closed_ = false;
  std::function<void()> wake_;
};

}  // namespace util
