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
  // Whether a whole-table request from `sender` is answered now: at most one a second each.
  bool WholeTableDue(Time now, const util::Addr& sender);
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
  std::unordered_map<util::Addr, Time> last_whole_table_;  // answers to whole-table requests
};

// A neighbour gets the whole table for a request at most this often: a 52-byte request must
// not bring back the whole table many times a second.
inline constexpr std::chrono::seconds kWholeTableInterval{1};

}  // namespace rip
