/*
 * Takes each datagram of one direction through three stages: the model's decision on arrival, the
 * line that sends one copy at a time, and the flight where a copy waits out its delay. Accept
 * feeds the line through Offer, Advance moves finished copies on through Fly, and ReleaseDue hands
 * out what is due. Nothing moves by itself: each entry point first catches the line up to the time
 * it is given, so those times must not run backwards. NextEvent tells the caller when to come
 * back.
 */
#include "linkimpair/impaired_link.hpp"

#include <algorithm>
#include <limits>

namespace linkimpair {

// ImpairedLink never touches forwarded, send_errors and refused: whoever owns the sockets counts
// those.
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
                                    {"queue_peak", c.queue_peak},
                                    {"refused", c.refused}}) {
    if (!out.empty()) out += ' ';
    out += std::string(name) + "=" + std::to_string(value);
  }
  return out;
}

ImpairedLink::ImpairedLink(const ImpairRates& rates, std::uint64_t seed, Clock::duration hold_limit,
                           std::size_t flight_bytes)
    : model_(rates, seed), hold_limit_(hold_limit), flight_room_(flight_bytes) {}

ImpairedLink::Clock::duration ImpairedLink::Serialization(std::size_t bytes,
                                                          std::uint64_t rate_bps) {
  if (rate_bps == 0) return Clock::duration::zero();
  // 1500 bytes at 10 Mbit/s are 12,000 bits, so 1,200,000 ns. The product is taken in 128 bits
  // because it would pass 64 bits for sizes above about 2.3 GB.
  const auto ns = static_cast<unsigned __int128>(bytes) * 8 * 1'000'000'000u / rate_bps;
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::nanoseconds(static_cast<std::int64_t>(ns)));
}

std::size_t ImpairedLink::FlightLimit() const {
  const ImpairRates& r = model_.rates();
  // At 10 Mbit/s with a delay of 20 ms and no jitter this is 25,000 bytes, so the limit becomes
  // flight_room_ plus 50,000. Without a rate it is 0 and flight_room_ alone counts. The cap at
  // half of size_t leaves room for the addition.
  const auto in_flight = static_cast<unsigned __int128>(r.rate_bps) / 8 *
                         static_cast<unsigned>(r.delay_ms + r.jitter_ms) / 1000;
  return flight_room_ + static_cast<std::size_t>(std::min<unsigned __int128>(
                            2 * in_flight, std::numeric_limits<std::size_t>::max() / 2));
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
    held_ = Held{std::move(datagram), copies, d.jitter_draw, now + hold_limit_};
    return;
  }
  // The successor must enter the line before the held datagram, or the pair would keep its arrival
  // order. A successor that is lost has already returned above, so the held one goes on waiting
  // for the next survivor or its deadline.
  Offer(now, std::move(datagram), copies, d.jitter_draw, false);
  if (held_) ReleaseHeld(now);
}

void ImpairedLink::Offer(Clock::time_point now, Datagram datagram, int copies, double jitter_draw,
                         bool after_previous) {
  // Without this, the line and its queue would be judged as they stood at the last call, and
  // copies could be refused for room that is free by now.
  Advance(now);
  const ImpairRates& r = model_.rates();
  for (int i = 0; i < copies; ++i) {
    Copy copy{i + 1 < copies ? datagram : std::move(datagram), jitter_draw, after_previous};
    const std::size_t bytes = copy.datagram.size();
    if (line_.empty()) {
      line_.push_back(std::move(copy));
      line_done_ = now + Serialization(bytes, r.rate_bps);
      Advance(now);  // without a rate the line takes no time
      continue;
    }
    // The datagram being sent is on the line, not in the queue.
    const std::size_t waiting = line_.size() - 1;
    // queue=50 allows 50 waiting copies and 75,000 bytes. The byte limit is skipped while nothing
    // waits, so a datagram larger than the whole allowance can still get through. Each copy is
    // judged alone: a duplicate may be refused after its twin was queued.
    if (waiting >= r.queue_packets ||
        (waiting > 0 && waiting_bytes_ + bytes > r.queue_packets * kFullPacketBytes)) {
      ++counters.queue_dropped;
      continue;
    }
    line_.push_back(std::move(copy));
    waiting_bytes_ += bytes;
    counters.queue_peak = std::max<std::uint64_t>(counters.queue_peak, waiting + 1);
  }
}

void ImpairedLink::Advance(Clock::time_point now) {
  // line_done_ is set exactly while line_ is not empty. The next copy starts at `done`, not at
  // `now`, so a late call does not slow the line: three 1500-byte copies at 10 Mbit/s end at 1.2,
  // 2.4 and 3.6 ms, and a call at 3 ms moves two of them.
  while (line_done_ && *line_done_ <= now) {
    const Clock::time_point done = *line_done_;
    Copy copy = std::move(line_.front());
    line_.pop_front();
    line_done_.reset();
    if (!line_.empty()) {
      // The next one starts when the line is free, at the rate in force then.
      waiting_bytes_ -= line_.front().datagram.size();
      line_done_ = done + Serialization(line_.front().datagram.size(), model_.rates().rate_bps);
    }
    Fly(done, std::move(copy));
  }
}

ImpairedLink::Clock::time_point ImpairedLink::Due(const Copy& copy) {
  Clock::time_point due = copy.left_line + std::chrono::milliseconds(ImpairModel::DelayMs(
                                               model_.rates(), copy.jitter_draw));
  // Keeps the order despite jitter: a copy computed for 22 ms behind one due at 25 ms is moved to
  // 25 ms, and seq then places it second.
  if (!MayReorder() || copy.after_previous) due = std::max(due, last_due_);
  last_due_ = std::max(last_due_, due);
  return due;
}

void ImpairedLink::Fly(Clock::time_point left, Copy copy) {
  const std::size_t cost = copy.datagram.size() + kEntryBytes;
  // Tested before seq and last_due_ change, so a refused copy leaves no trace in the order of the
  // others. After SetRates lowers the limit, flight_bytes_ may stand above it until enough copies
  // have left.
  if (flight_bytes_ + cost > FlightLimit()) {
    ++counters.overflow;
    return;
  }
  copy.left_line = left;
  copy.seq = next_seq_++;
  const Clock::time_point due = Due(copy);
  if (due > left) ++counters.delayed;
  flight_bytes_ += cost;
  flight_.emplace(std::make_pair(due, copy.seq), std::move(copy));
}

// A held datagram leaves after its successor: it enters the line after it, and its own delay
// never brings it before the successor's time.
void ImpairedLink::ReleaseHeld(Clock::time_point now) {
  Held h = std::move(*held_);
  held_.reset();
  Offer(now, std::move(h.datagram), h.copies, h.jitter_draw, true);
}

void ImpairedLink::SetRates(const ImpairRates& rates, Clock::time_point now) {
  Advance(now);  // what the line finished before now, it finished at the old rate
  const std::uint64_t old_rate = model_.rates().rate_bps;
  model_.SetRates(rates);
  if (line_done_ && *line_done_ > now && old_rate != rates.rate_bps) {
    // The bits still to send go at the new rate.
    const auto left = static_cast<unsigned __int128>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(*line_done_ - now).count());
    // 1 ms left at 10 Mbit/s becomes 2 ms at 5 Mbit/s. The cap below keeps a very low new rate
    // from overflowing the clock.
    const auto ns = rates.rate_bps == 0 ? 0 : left * old_rate / rates.rate_bps;
    line_done_ = now + std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(
                           static_cast<std::int64_t>(std::min<unsigned __int128>(
                               ns, std::numeric_limits<std::int64_t>::max() / 4))));
    Advance(now);
  }
  // Those past the line: their times again, in the order they left it.
  std::vector<Copy> flying;
  flying.reserve(flight_.size());
  for (auto& [key, copy] : flight_) flying.push_back(std::move(copy));
  flight_.clear();
  std::sort(flying.begin(), flying.end(),
            [](const Copy& a, const Copy& b) { return a.seq < b.seq; });
  // Forgets the old schedule; otherwise, after a cut from 200 ms to 20 ms, the order rule in Due
  // would still hold copies to the old, later times. flight_bytes_ stays as it is, since the same
  // copies go back in.
  last_due_ = Clock::time_point{};
  for (Copy& copy : flying) {
    const Clock::time_point due = Due(copy);
    flight_.emplace(std::make_pair(due, copy.seq), std::move(copy));
  }
}

std::optional<ImpairedLink::Clock::time_point> ImpairedLink::NextEvent() const {
  std::optional<Clock::time_point> next;
  const auto earliest = [&next](Clock::time_point t) {
    if (!next || t < *next) next = t;
  };
  if (!flight_.empty()) earliest(flight_.begin()->first.first);
  if (held_) earliest(held_->deadline);
  if (line_done_) {
    // When the datagram on the line can be due at the earliest: in order, its own delay after
    // the line; reordered by jitter, a later one may come first, so the least delay.
    const ImpairRates& r = model_.rates();
    const Copy& front = line_.front();
    if (MayReorder()) {
      // With a delay of 20 ms and a jitter of 5 ms, this is 15 ms after the line. Waking too early
      // costs only an empty ReleaseDue.
      earliest(*line_done_ + std::chrono::milliseconds(std::max(0, r.delay_ms - r.jitter_ms)));
    } else {
      earliest(std::max(
          *line_done_ + std::chrono::milliseconds(ImpairModel::DelayMs(r, front.jitter_draw)),
          last_due_));
    }
  }
  return next;
}

void ImpairedLink::ReleaseDue(Clock::time_point now, std::vector<Datagram>& out) {
  Advance(now);
  // Comes before the loop so that a held datagram released here, with neither rate nor delay,
  // still leaves in this call.
  if (held_ && held_->deadline <= now) ReleaseHeld(now);
  while (!flight_.empty() && flight_.begin()->first.first <= now) {
    flight_bytes_ -= flight_.begin()->second.datagram.size() + kEntryBytes;
    out.push_back(std::move(flight_.begin()->second.datagram));
    flight_.erase(flight_.begin());
  }
}

}  // namespace linkimpair
