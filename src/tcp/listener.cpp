#include "tcp/listener.hpp"

#include <algorithm>

namespace tcp {

bool VTCPListener::AddHalfOpen(const std::shared_ptr<VTCPConn>& conn) {
  std::lock_guard<std::mutex> g(mtx_);
  if (!admitting_ || half_open_.size() >= backlog_) return false;
  half_open_.push_back(conn);
  return true;
}

bool VTCPListener::AddFromCookie(const std::shared_ptr<VTCPConn>& conn) {
  std::lock_guard<std::mutex> g(mtx_);
  if (!admitting_) return false;
  half_open_.push_back(conn);
  return true;
}

bool VTCPListener::HasHalfOpenRoom() const {
  std::lock_guard<std::mutex> g(mtx_);
  return admitting_ && half_open_.size() < backlog_;
}

void VTCPListener::HandshakeEnded(const std::shared_ptr<VTCPConn>& conn, OpenOutcome how) {
  {
    std::lock_guard<std::mutex> g(mtx_);
    auto it = std::find_if(half_open_.begin(), half_open_.end(),
                           [&](const std::shared_ptr<VTCPConn>& h) { return h == conn; });
    if (it == half_open_.end()) return;
    half_open_.erase(it);
    ended_.push_back({conn, how});
  }
  cv_.notify_one();
}

std::optional<VTCPListener::Ended> VTCPListener::NextEnded() {
  std::unique_lock<std::mutex> lk(mtx_);
  cv_.wait(lk, [&] { return closed_ || !ended_.empty(); });
  if (closed_) return std::nullopt;
  Ended e = std::move(ended_.front());
  ended_.pop_front();
  return e;
}

std::vector<std::shared_ptr<VTCPConn>> VTCPListener::StopAdmitting() {
  std::lock_guard<std::mutex> g(mtx_);
  admitting_ = false;
  std::vector<std::shared_ptr<VTCPConn>> left;
  for (std::shared_ptr<VTCPConn>& h : half_open_) left.push_back(std::move(h));
  for (Ended& e : ended_) left.push_back(std::move(e.Conn));
  half_open_.clear();
  ended_.clear();
  return left;
}

std::vector<std::shared_ptr<VTCPConn>> VTCPListener::Close() {
  std::vector<std::shared_ptr<VTCPConn>> left = StopAdmitting();
  {
    std::lock_guard<std::mutex> g(mtx_);
    closed_ = true;
  }
  cv_.notify_all();
  return left;
}

bool VTCPListener::Admitting() const {
  std::lock_guard<std::mutex> g(mtx_);
  return admitting_;
}

std::size_t VTCPListener::HalfOpenCount() const {
  std::lock_guard<std::mutex> g(mtx_);
  return half_open_.size();
}

}  // namespace tcp
