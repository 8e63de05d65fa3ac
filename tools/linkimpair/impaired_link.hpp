#pragma once
// One direction of a relayed link: applies the decisions of an ImpairModel to the datagrams
// that arrive and tells the relay which datagrams are due to be sent and when to look again.
// It does no I/O and reads no clock; the caller passes the time in.
//
// A datagram that survives the loss decision goes through what a real line does to it: with a
// rate, it waits in a drop-tail queue for the line, takes its serialization time at the rate,
// and then travels for the propagation delay (with jitter). Datagrams leave in the order they
// entered unless reordering is asked for, in which case jitter may reorder them too. What it
// holds is bounded in bytes: the queue by its condition, the datagrams past the line by
// FlightLimit.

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
  std::uint64_t overflow = 0;    // copies dropped because the room past the line was full
  std::uint64_t send_errors = 0;
  std::uint64_t queue_dropped = 0;  // copies that found the line's queue full (drop-tail)
  std::uint64_t queue_peak = 0;     // most datagrams ever waiting for the line at once
  std::uint64_t refused = 0;        // datagrams from a source that is none of the senders
};

// The counters as "name=value" words, in the order of the fields.
std::string CounterWords(const LinkCounters& c);

class ImpairedLink {
 public:
  using Clock = std::chrono::steady_clock;
  using Datagram = std::vector<std::uint8_t>;

  // Bytes a waiting datagram is counted at beyond its own, for the memory that keeps it: so
  // that empty datagrams cannot hold unbounded memory either.
  static constexpr std::size_t kEntryBytes = 128;
  // A queue of N packets holds at most N of this size in bytes (an Ethernet frame's payload):
  // datagrams larger than a link's packets take the room of several.
  static constexpr std::size_t kFullPacketBytes = 1500;
  // Room for datagrams past the line while they wait out their delay, on top of what the
  // rate and the delay let the line put on its way (twice its bandwidth-delay product).
  static constexpr std::size_t kFlightBytes = 64u << 20;

  // hold_limit: a held-back datagram whose successor does not come within this time is
  // released on its own. flight_bytes: the room above, for tests to make small.
  ImpairedLink(const ImpairRates& rates, std::uint64_t seed, Clock::duration hold_limit,
               std::size_t flight_bytes = kFlightBytes);

  void Accept(Datagram datagram, Clock::time_point now);
  // The earliest time at which ReleaseDue may have something to send, if anything waits.
  std::optional<Clock::time_point> NextEvent() const;
  // Appends the datagrams due at `now`, in sending order, to `out`.
  void ReleaseDue(Clock::time_point now, std::vector<Datagram>& out);

  // New conditions from `now` on, for every datagram not yet sent: the datagram on the line
  // sends its remaining bits at the new rate, those waiting for the line take their turns at
  // it, and those past the line leave at the new delay (each keeping its place within the
  // jitter). Loss, duplication and reordering are decided on arrival, so they apply from the
  // next datagram; a smaller queue refuses new datagrams until it has drained below it.
  void SetRates(const ImpairRates& rates, Clock::time_point now);
  const ImpairRates& rates() const { return model_.rates(); }

  // Bytes held for datagrams past the line (kEntryBytes each included), and their limit.
  std::size_t FlightBytes() const { return flight_bytes_; }
  std::size_t FlightLimit() const;

  // Time that `bytes` take on a line of `rate_bps` bits per second.
  static Clock::duration Serialization(std::size_t bytes, std::uint64_t rate_bps);

  LinkCounters counters;

 private:
  // One copy of a datagram on its way, with what places it in time.
  struct Copy {
    Datagram datagram;
    double jitter_draw;
    bool after_previous;  // a held-back datagram: never before the one sent ahead of it
    Clock::time_point left_line{};
    std::uint64_t seq = 0;  // order of leaving the line
  };
  struct Held {
    Datagram datagram;
    int copies;
    double jitter_draw;
    Clock::time_point deadline;
  };

  // Offers the copies to the line's queue.
  void Offer(Clock::time_point now, Datagram datagram, int copies, double jitter_draw,
             bool after_previous);
  // Moves the datagrams the line has finished by `now` past it.
  void Advance(Clock::time_point now);
  // A copy leaves the line at `left`: it waits out its delay, if there is room.
  void Fly(Clock::time_point left, Copy copy);
  Clock::time_point Due(const Copy& copy);
  void ReleaseHeld(Clock::time_point now);
  bool MayReorder() const { return model_.rates().reorder > 0; }

  ImpairModel model_;
  Clock::duration hold_limit_;
  std::size_t flight_room_;
  std::optional<Held> held_;
  // The line: its front is being sent until line_done_; the others wait (waiting_bytes_).
  std::deque<Copy> line_;
  std::optional<Clock::time_point> line_done_;
  std::size_t waiting_bytes_ = 0;
  // Past the line, by due time (and leaving order among equal times).
  std::map<std::pair<Clock::time_point, std::uint64_t>, Copy> flight_;
  std::size_t flight_bytes_ = 0;
  std::uint64_t next_seq_ = 0;
  Clock::time_point last_due_{};  // latest time scheduled so far: keeps the order
};

}  // namespace linkimpair
