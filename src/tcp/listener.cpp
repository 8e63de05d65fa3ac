/*
 * Passes connections through two queues: they enter half_open_, HandshakeEnded moves them to
 * ended_ with their outcome, and TakeEnded hands them out first in, first out. StopAdmitting
 * empties both queues at once and gives what they held to the caller.
 */
#include "tcp/listener.hpp"

#include <algorithm>

namespace tcp {

bool VTCPListener::AddHalfOpen(const std::shared_ptr<VTCPConn>& conn) {
  if (!admitting_ || half_open_.size() >= backlog_) return false;
  half_open_.push_back(conn);
  return true;
}

// Can take half_open_ past backlog_, so the room tests elsewhere must compare by order, not by
// equality.
bool VTCPListener::AddFromCookie(const std::shared_ptr<VTCPConn>& conn) {
  if (!admitting_) return false;
  half_open_.push_back(conn);
  return true;
}

bool VTCPListener::HasHalfOpenRoom() const {
  return admitting_ && half_open_.size() < backlog_;
}

bool VTCPListener::HandshakeEnded(const std::shared_ptr<VTCPConn>& conn, OpenOutcome how) {
  auto it = std::find(half_open_.begin(), half_open_.end(), conn);
  if (it == half_open_.end()) return false;
  half_open_.erase(it);
  ended_.push_back({conn, how});
  return true;
}

std::optional<VTCPListener::Ended> VTCPListener::TakeEnded() {
  if (ended_.empty()) return std::nullopt;
  Ended e = std::move(ended_.front());
  ended_.pop_front();
  return e;
}

std::vector<std::shared_ptr<VTCPConn>> VTCPListener::StopAdmitting() {
  // With admitting_ false and half_open_ emptied, a late HandshakeEnded finds nothing and returns
  // false, so a connection returned here is not queued as well.
  admitting_ = false;
  std::vector<std::shared_ptr<VTCPConn>> left;
  for (std::shared_ptr<VTCPConn>& h : half_open_) left.push_back(std::move(h));
  for (Ended& e : ended_) left.push_back(std::move(e.Conn));
  half_open_.clear();
  ended_.clear();
  return left;
}

std::vector<std::shared_ptr<VTCPConn>> VTCPListener::Close() {
  closed_ = true;
  return StopAdmitting();
}

std::size_t VTCPListener::HalfOpenCount() const {
  return half_open_.size();
}

}  // namespace tcp
