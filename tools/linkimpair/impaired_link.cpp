#include "linkimpair/impaired_link.hpp"

#include <algorithm>

namespace linkimpair {

ImpairedLink::ImpairedLink(const ImpairRates& rates, std::uint64_t seed, Clock::duration hold_limit,
                           std::size_t capacity)
    : model_(rates, seed), hold_limit_(hold_limit), capacity_(capacity) {}

void ImpairedLink::Accept(Datagram datagram, Clock::time_point now) {
  ++counters.received;
  const ImpairDecision d = model_.Next();
  if (d.drop) {
    ++counters.dropped;
    return;
  }
  const Clock::time_point due = now + std::chrono::milliseconds(d.delay_ms);
  const int copies = d.duplicate ? 2 : 1;
  if (d.duplicate) ++counters.duplicated;
  if (d.delay_ms > 0) ++counters.delayed;
  if (d.hold) {
    if (held_) ReleaseHeld(now);  // the model never holds twice in a row; stay sound anyway
    ++counters.reordered;
    held_ = Held{std::move(datagram), copies, due, now + hold_limit_};
    return;
  }
  Schedule(due, std::move(datagram), copies);
  if (held_) ReleaseHeld(due);
}

void ImpairedLink::Schedule(Clock::time_point due, Datagram datagram, int copies) {
  for (int i = 0; i < copies; ++i) {
    if (queue_.size() >= capacity_) {
      counters.overflow += static_cast<std::uint64_t>(copies - i);
      return;
    }
    queue_.emplace(std::make_pair(due, next_seq_++),
                   i + 1 < copies ? datagram : std::move(datagram));
  }
}

void ImpairedLink::ReleaseHeld(Clock::time_point not_before) {
  Held h = std::move(*held_);
  held_.reset();
  Schedule(std::max(not_before, h.due), std::move(h.datagram), h.copies);
}

std::optional<ImpairedLink::Clock::time_point> ImpairedLink::NextEvent() const {
  std::optional<Clock::time_point> next;
  if (!queue_.empty()) next = queue_.begin()->first.first;
  if (held_ && (!next || held_->deadline < *next)) next = held_->deadline;
  return next;
}

void ImpairedLink::ReleaseDue(Clock::time_point now, std::vector<Datagram>& out) {
  if (held_ && held_->deadline <= now) ReleaseHeld(now);
  while (!queue_.empty() && queue_.begin()->first.first <= now) {
    out.push_back(std::move(queue_.begin()->second));
    queue_.erase(queue_.begin());
  }
}

}  // namespace linkimpair
