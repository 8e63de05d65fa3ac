#pragma once
// One direction of a relayed link: applies the decisions of an ImpairModel to the datagrams
// that arrive and tells the relay which datagrams are due to be sent and when to look again.
// It does no I/O and reads no clock; the caller passes the time in.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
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
};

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

  LinkCounters counters;

 private:
  struct Held {
    Datagram datagram;
    int copies;
    Clock::time_point due;
    Clock::time_point deadline;
  };

  void Schedule(Clock::time_point due, Datagram datagram, int copies);
  void ReleaseHeld(Clock::time_point not_before);

  ImpairModel model_;
  Clock::duration hold_limit_;
  std::size_t capacity_;
  std::uint64_t next_seq_ = 0;  // keeps datagrams due at the same time in arrival order
  std::map<std::pair<Clock::time_point, std::uint64_t>, Datagram> queue_;
  std::optional<Held> held_;
};

}  // namespace linkimpair
