/*
 * Schedules the datagrams of one direction by due time. Accept takes the model's decision and
 * drops the datagram, parks it in held_ or hands it to Enqueue, which books line time through
 * TakeLine and files each copy in queue_. The caller waits until NextEvent and then collects with
 * ReleaseDue, which also frees a held datagram whose deadline has passed. At most one datagram is
 * held at a time, and last_due_ carries the order from one datagram to the next.
 */
#include "linkimpair/impaired_link.hpp"

#include <algorithm>

namespace linkimpair {

std::string CounterWords(const LinkCounters& c) {
  std::string out;
  for (const auto& [name, value] : {std::pair<const char*, std::uint64_t>{"received", c.received},
                                    {"forwarded", c.forwarded},
                                    {"dropped", c.dropped},
                                    {"duplicated", c.duplicated},
                                    {"reordered", c.reordered},
                                    {"delayed", c.delayed},
                                    {"overflow", c.overflow},
                                    {"send_errors", c.send_errors},
                                    {"queue_dropped", c.queue_dropped},
                                    {"queue_peak", c.queue_peak}}) {
    if (!out.empty()) out += ' ';
    out += std::string(name) + "=" + std::to_string(value);
  }
  return out;
}

ImpairedLink::ImpairedLink(const ImpairRates& rates, std::uint64_t seed, Clock::duration hold_limit,
                           std::size_t capacity)
    : model_(rates, seed), hold_limit_(hold_limit), capacity_(capacity) {}

ImpairedLink::Clock::duration ImpairedLink::Serialization(std::size_t bytes,
                                                          std::uint64_t rate_bps) {
  if (rate_bps == 0) return Clock::duration::zero();
  // The product is 128 bits wide because bytes * 8e9 outgrows 64 bits at about 2.3 GB. 1250 bytes
  // at 10 Mbit/s give 1000000 ns, or 1 ms.
  const auto ns = static_cast<unsigned __int128>(bytes) * 8 * 1'000'000'000u / rate_bps;
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::nanoseconds(static_cast<std::int64_t>(ns)));
}

void ImpairedLink::Accept(Datagram datagram, Clock::time_point now) {
  ++counters.received;
  const ImpairDecision d = model_.Next();
  if (d.drop) {
    ++counters.dropped;
    return;
  }
  const int copies = d.duplicate ? 2 : 1;
  if (d.duplicate) ++counters.duplicated;
  if (d.hold) {
    if (held_) ReleaseHeld(now);  // the model never holds twice in a row; stay sound anyway
    ++counters.reordered;
    held_ = Held{std::move(datagram), copies, d.delay_ms, now + hold_limit_};
    return;
  }
  // The successor books the line first, and the held datagram is then scheduled against the
  // last_due_ it leaves. A successor lost to the loss decision has returned above and releases
  // nothing.
  Enqueue(now, std::move(datagram), copies, d.delay_ms, Clock::time_point{});
  if (held_) ReleaseHeld(now);
}

std::optional<ImpairedLink::Clock::time_point> ImpairedLink::TakeLine(Clock::time_point now,
                                                                      std::size_t bytes) {
  const ImpairRates& r = model_.rates();
  if (r.rate_bps == 0) return now;
  while (!on_line_.empty() && on_line_.front().second <= now) on_line_.pop_front();
  // The datagram being sent is on the line, not in the queue.
  const std::size_t sending = !on_line_.empty() && on_line_.front().first <= now ? 1 : 0;
  const std::size_t waiting = on_line_.size() - sending;
  // With a queue of 1 and three datagrams at the same instant, the first is on the line, the
  // second waits, and the third finds one waiting and is dropped.
  if (waiting >= r.queue_packets) {
    ++counters.queue_dropped;
    return std::nullopt;
  }
  // An idle line starts now, a busy one when its last booked datagram ends.
  const Clock::time_point start = std::max(now, line_free_);
  line_free_ = start + Serialization(bytes, r.rate_bps);
  on_line_.emplace_back(start, line_free_);
  if (start > now) {
    counters.queue_peak = std::max<std::uint64_t>(counters.queue_peak, waiting + 1);
  }
  return line_free_;
}

void ImpairedLink::Enqueue(Clock::time_point now, Datagram datagram, int copies, int delay_ms,
                           Clock::time_point not_before) {
  const bool may_reorder = model_.rates().reorder > 0;
  for (int i = 0; i < copies; ++i) {
    const std::optional<Clock::time_point> sent = TakeLine(now, datagram.size());
    // Each copy needs line time of its own, so the second may be refused after the first got
    // through.
    if (!sent) continue;
    Clock::time_point due = std::max(*sent + std::chrono::milliseconds(delay_ms), not_before);
    // If one datagram is due at 30 ms and jitter puts the next at 22 ms, the next is moved to 30
    // ms and the sequence number in its key keeps it second.
    if (!may_reorder) due = std::max(due, last_due_);
    last_due_ = std::max(last_due_, due);
    if (due > now) ++counters.delayed;
    if (queue_.size() >= capacity_) {
      ++counters.overflow;
      continue;
    }
    queue_.emplace(std::make_pair(due, next_seq_++),
                   i + 1 < copies ? datagram : std::move(datagram));
  }
}

// A held datagram leaves after its successor: it enters the line after it, and its own delay
// never brings it before the successor's time.
void ImpairedLink::ReleaseHeld(Clock::time_point now) {
  Held h = std::move(*held_);
  held_.reset();
  Enqueue(now, std::move(h.datagram), h.copies, h.delay_ms, last_due_);
}

std::optional<ImpairedLink::Clock::time_point> ImpairedLink::NextEvent() const {
  std::optional<Clock::time_point> next;
  if (!queue_.empty()) next = queue_.begin()->first.first;
  // A held datagram is not in queue_, so without this its deadline would wake nobody on a quiet
  // link.
  if (held_ && (!next || held_->deadline < *next)) next = held_->deadline;
  return next;
}

void ImpairedLink::ReleaseDue(Clock::time_point now, std::vector<Datagram>& out) {
  // Done before the loop, so that a datagram released here can still leave in this pass.
  if (held_ && held_->deadline <= now) ReleaseHeld(now);
  while (!queue_.empty() && queue_.begin()->first.first <= now) {
    out.push_back(std::move(queue_.begin()->second));
    queue_.erase(queue_.begin());
  }
}

}  // namespace linkimpair
