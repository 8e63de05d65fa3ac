/*
 * Two queues under one mutex carry a connection from AddHalfOpen through HandshakeEnded to
 * NextEnded, and closed_ cuts that path at each step.
 */
#include "tcp/socket/listener.hpp"

#include <algorithm>

namespace tcp::socket {

VTCPListener::Admission VTCPListener::AddHalfOpen(const std::shared_ptr<VTCPConn>& conn,
                                                  util::Clock::time_point now) {
  std::lock_guard<std::mutex> g(mtx_);
  Admission a;
  if (closed_) return a;
  if (half_open_.size() >= backlog_) {
    // Only the front is tested: while it is younger than grace_, the newcomer is refused and
    // nothing is dropped.
    if (now - half_open_.front().Since < grace_) return a;
    a.Dropped = std::move(half_open_.front().Conn);
    half_open_.pop_front();
  }
  a.Admitted = true;
  half_open_.push_back({conn, now});
  return a;
}

void VTCPListener::HandshakeEnded(const std::shared_ptr<VTCPConn>& conn, OpenOutcome how) {
  {
    std::lock_guard<std::mutex> g(mtx_);
    auto it = std::find_if(half_open_.begin(), half_open_.end(),
                           [&](const HalfOpen& h) { return h.Conn == conn; });
    // Erasing below makes a repeated call stop here, so one admission is queued at most once.
    if (it == half_open_.end()) return;
    half_open_.erase(it);
    if (closed_) return;
    ended_.push_back({conn, how});
  }
  cv_.notify_one();
}

std::optional<VTCPListener::Ended> VTCPListener::NextEnded() {
  std::unique_lock<std::mutex> lk(mtx_);
  cv_.wait(lk, [&] { return closed_ || !ended_.empty(); });
  // Close empties ended_, so this test must come before front().
  if (closed_) return std::nullopt;
  Ended e = std::move(ended_.front());
  ended_.pop_front();
  return e;
}

void VTCPListener::Close() {
  {
    std::lock_guard<std::mutex> g(mtx_);
    closed_ = true;
    ended_.clear();
  }
  // Every waiter must return, not just one.
  cv_.notify_all();
}

std::size_t VTCPListener::HalfOpenCount() const {
  std::lock_guard<std::mutex> g(mtx_);
  return half_open_.size();
}

}  // namespace tcp::socket
