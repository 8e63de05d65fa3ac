#pragma once
// One direction of a relayed link: applies the decisions of an ImpairModel to the datagrams
// that arrive and tells the relay which datagrams are due to be sent and when to look again.
// It does no I/O and reads no clock; the caller passes the time in.
//
// A datagram that survives the loss decision goes through what a real line does to it: with a
// rate, it waits in a drop-tail queue for the line, takes its serialization time at the rate,
// and then travels for the propagation delay (with jitter). Datagrams leave in the order they
// entered unless reordering is asked for, in which case jitter may reorder them too.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "linkimpair/impair_model.hpp"

namespace linkimpair {

struct LinkCounters {
  std::uint64_t received = 0;
  std::uint64_t forwarded = 0;   // datagrams written by the relay, duplicates included
  std::uint64_t dropped = 0;     // dropped by the loss decision
  std::uint64_t duplicated = 0;  // extra copies made
  std::uint64_t reordered = 0;   // datagrams held back behind their successor
  std::uint64_t delayed = 0;     // datagrams scheduled with a delay above zero
  std::uint64_t overflow = 0;    // copies dropped because the delay queue was full
  std::uint64_t send_errors = 0;
  std::uint64_t queue_dropped = 0;  // copies that found the line's queue full (drop-tail)
  std::uint64_t queue_peak = 0;     // most datagrams ever waiting for the line at once
};

// The counters as "name=value" words, in the order of the fields.
std::string CounterWords(const LinkCounters& c);

class ImpairedLink {
 public:
  using Clock = std::chrono::steady_clock;
  using Datagram = std::vector<std::uint8_t>;

  // hold_limit: a held-back datagram whose successor does not come within this time is
  // released on its own. capacity: most datagrams waiting in the delay queue.
  ImpairedLink(const ImpairRates& rates, std::uint64_t seed, Clock::duration hold_limit,
               std::size_t capacity);

  void Accept(Datagram datagram, Clock::time_point now);
  // The earliest time at which ReleaseDue has something to do, if anything waits.
  std::optional<Clock::time_point> NextEvent() const;
  // Appends the datagrams due at `now`, in sending order, to `out`.
  void ReleaseDue(Clock::time_point now, std::vector<Datagram>& out);

  // Datagrams already on their way keep their times; the new rates apply from the next one.
  void SetRates(const ImpairRates& rates) { model_.SetRates(rates); }
  const ImpairRates& rates() const { return model_.rates(); }

  // Time that `bytes` take on a line of `rate_bps` bits per second.
  static Clock::duration Serialization(std::size_t bytes, std::uint64_t rate_bps);

  LinkCounters counters;

 private:
  struct Held {
    Datagram datagram;
    int copies;
    int delay_ms;
    Clock::time_point deadline;
  };

  // Puts the copies through the line's queue and schedules them, none before `not_before`.
  void Enqueue(Clock::time_point now, Datagram datagram, int copies, int delay_ms,
               Clock::time_point not_before);
  // When the line finishes sending a datagram of `bytes` offered at `now`; nullopt when the
  // queue is full.
  std::optional<Clock::time_point> TakeLine(Clock::time_point now, std::size_t bytes);
  void ReleaseHeld(Clock::time_point now);

  ImpairModel model_;
  Clock::duration hold_limit_;
  std::size_t capacity_;
  std::uint64_t next_seq_ = 0;  // keeps datagrams due at the same time in arrival order
  std::map<std::pair<Clock::time_point, std::uint64_t>, Datagram> queue_;
  std::optional<Held> held_;
  // The line: when it is free again, and (start, end) of the datagrams it has not finished.
  Clock::time_point line_free_{};
  std::deque<std::pair<Clock::time_point, Clock::time_point>> on_line_;
  Clock::time_point last_due_{};  // latest time scheduled so far: keeps the order
};

}  // namespace linkimpair
