#pragma once
// The RIP version 2 route engine (RFC 2453): a state machine with the time passed in. It owns
// the routing table, decides what to send and reports what happened as data; it owns no
// thread, socket or timer. The driver feeds it arrivals, link changes and ticks at
// NextDeadline(), sends what it returns and installs ForwardingRoutes().

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "util/clock.hpp"
#include "util/netaddr.hpp"
#include "wire/rip_message.hpp"

namespace rip {

using Time = util::Clock::time_point;
using Seconds = std::chrono::seconds;

struct Timers {
  Seconds Update{30};
  Seconds Timeout{180};
  Seconds Garbage{120};
};

// One of the node's interfaces.
struct Link {
  std::string Name;
  util::Addr Address;
  util::Prefix Network;  // host bits clear
  bool Up = true;
};

struct Config {
  std::vector<Link> Links;
  std::vector<util::Prefix> Originated;  // announced with metric 1 while their link is up
  std::vector<util::Addr> Neighbors;     // sent updates and requests by unicast
  ::rip::Timers Timers;
  std::size_t MaxLearned = 10000;  // learned routes kept at most; new prefixes past it ignored
  std::uint32_t Seed = 1;          // for the update jitter and the triggered-update hold-off
};

// A datagram to send from port 520.
struct Send {
  util::Addr To;
  std::uint16_t Port = wire::kRipPort;
  wire::RipMessage Message;
};

// A usable learned route (metric below 16), for the forwarding table.
struct Route {
  util::Prefix Prefix;
  util::Addr NextHop;
  std::uint32_t Metric = 0;
};

// What one input led to.
struct Output {
  std::vector<Send> Sends;
  std::vector<std::string> Drops;     // one line per refused message
  std::vector<std::string> Warnings;  // learned routes past the bound
  bool RoutesChanged = false;         // ForwardingRoutes() differs
};

// An arrived datagram on port 520.
struct Arrival {
  std::string Link;  // empty: not from a link (sent by the node itself)
  util::Addr Sender;
  std::uint16_t SenderPort = wire::kRipPort;
  util::Addr Destination;
  std::span<const std::uint8_t> Bytes;
};

// How often a whole-table request is answered. RFC 2453 3.9.1 has the whole table sent for
// each, and leaves how often to the implementation; a 52-byte request brings back the whole
// table (thousands of times its size), so:
// - each asker gets at most kWholeTablePerAsker.Burst answers at once and then one per
//   kWholeTablePerAsker.Every: a neighbour that starts, or sees its link come back, asks once
//   and has its answer; one that asks again soon after hears the table with the next periodic
//   update, which needs no asking;
// - askers that are no configured neighbour (a query tool, or forged addresses cycled through
//   the link's network) also share one node-wide budget, kStrangerAnswers, so that ever new
//   addresses cannot multiply it; at most kMaxWholeTableAskers of them are remembered, and a
//   new one past that waits until an old one's budget is whole again.
// A request that is not answered is not logged either: a flood of them would flood the log.
struct WholeTableLimit {
  std::uint32_t Burst;
  std::chrono::milliseconds Every;
};
inline constexpr WholeTableLimit kWholeTablePerAsker{2, std::chrono::seconds(5)};
inline constexpr WholeTableLimit kStrangerAnswers{4, std::chrono::milliseconds(500)};
inline constexpr std::size_t kMaxWholeTableAskers = 4096;

// A budget of answers under a WholeTableLimit: the time at which it is whole again (GCRA, a
// token bucket kept as one time).
struct WholeTableBudget {
  Time WholeAt{};
  // Takes one answer at `now`, if the budget has one.
  bool Take(Time now, const WholeTableLimit& limit) {
    const Time from = WholeAt > now ? WholeAt : now;
    if (from - now > (limit.Burst - 1) * limit.Every) return false;
    WholeAt = from + limit.Every;
    return true;
  }
  bool Whole(Time now) const { return WholeAt <= now; }
};

class Engine {
 public:
  Engine(Config config, Time now);

  // Announces the originated prefixes and asks every neighbour for its table.
  Output Start(Time now);
  Output Receive(Time now, const Arrival& arrival);
  // Expiries, deletions, periodic and held-back triggered updates that are due.
  Output Tick(Time now);
  // `down`: withdraws the link's routes at once and stops RIP on it. `up`: announces them
  // again and asks the link's neighbours for their tables.
  Output SetLinkUp(Time now, const std::string& link, bool up);

  // When Tick next has something to do.
  Time NextDeadline() const;
  std::vector<Route> ForwardingRoutes() const;

  // The table's entry for `prefix` (any metric), for tests and listings.
  struct Entry {
    util::Addr NextHop;  // 0.0.0.0 for an originated prefix
    std::size_t Link = 0;
    std::uint32_t Metric = wire::kRipInfinity;
    bool Own = false;
    std::optional<Time> Expires;   // learned routes with a metric below 16
    std::optional<Time> DeleteAt;  // routes with metric 16, until they are removed
    bool Changed = false;          // not yet sent in a triggered update
  };
  const Entry* Find(const util::Prefix& prefix) const;

 private:
  std::optional<std::size_t> LinkIndex(const std::string& name) const;
  std::optional<std::size_t> LinkOf(const util::Addr& addr) const;
  bool IsOwnAddress(const util::Addr& addr) const;
  bool IsUpNetwork(const util::Prefix& prefix) const;

  void ProcessResponse(Time now, std::size_t link, const util::Addr& sender,
                       const wire::RipMessage& m, Output& out);
  void AnswerRequest(Time now, const Arrival& arrival, const wire::RipMessage& m, Output& out);
  // Whether a whole-table request from `sender` is answered now (see WholeTableLimits).
  bool WholeTableDue(Time now, const util::Addr& sender);
  bool IsNeighbor(const util::Addr& addr) const;
  // Puts the link's network in the table with metric 1 when it is originated.
  void AnnounceOwn(std::size_t link);
  void StartDeletion(Time now, Entry& e);
  void Changed(Time now, Entry& e, Output& out);
  void Trigger(Time now, Output& out);
  // Updates of the routes (all, or only the changed ones) to every neighbour on an up link.
  void SendUpdates(bool only_changed, Output& out);
  void AppendTable(const util::Addr& to, std::uint16_t port, std::optional<std::size_t> to_link,
                   bool only_changed, Output& out) const;
  void SendRequests(std::optional<std::size_t> link, Output& out);
  Time NextPeriodic(Time now);
  Time HoldOffEnd(Time now);

  Config config_;
  std::unordered_map<util::Prefix, Entry> table_;
  std::size_t learned_ = 0;
  Time next_update_;
  Time hold_off_until_;           // no triggered update before this
  bool trigger_pending_ = false;  // changes wait for the hold-off to end
  std::mt19937 random_;
  // Whole-table answers so far: per asker, and shared by the askers that are no neighbours.
  std::unordered_map<util::Addr, WholeTableBudget> whole_table_askers_;
  WholeTableBudget strangers_;
};

}  // namespace rip
