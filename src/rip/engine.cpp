/*
 * Implements RIP's distance-vector logic without sockets or a clock: each step takes the current
 * time and returns messages to send, log lines and whether routes changed. Steps edit one table,
 * and changes leave as triggered updates spaced by a hold-off, or with the periodic update. After
 * a step the caller asks NextDeadline when to call Tick, and ForwardingRoutes if routes changed.
 * The state has no lock, so steps must not overlap.
 */
#include "rip/engine.hpp"

#include <algorithm>

namespace rip {

namespace {

std::string Where(const Arrival& a) {
  return "from " + a.Sender.String() + ":" + std::to_string(a.SenderPort) +
         (a.Link.empty() ? "" : " on " + a.Link);
}

}  // namespace

// The hold-off ends at `now`, so the trigger in Start is not delayed and announces the networks
// entered here, which are marked as changed.
Engine::Engine(Config config, Time now)
    : config_(std::move(config)), nextUpdate_(now), holdOffUntil_(now), random_(config_.Seed) {
  for (std::size_t i = 0; i < config_.Links.size(); ++i) {
    if (config_.Links[i].Up) announceOwn(i);
  }
}

std::optional<std::size_t> Engine::linkIndex(const std::string& name) const {
  for (std::size_t i = 0; i < config_.Links.size(); ++i) {
    if (config_.Links[i].Name == name) return i;
  }
  return std::nullopt;
}

std::optional<std::size_t> Engine::linkOf(const util::Addr& addr) const {
  for (std::size_t i = 0; i < config_.Links.size(); ++i) {
    if (config_.Links[i].Network.Contains(addr)) return i;
  }
  return std::nullopt;
}

bool Engine::isOwnAddress(const util::Addr& addr) const {
  return std::any_of(config_.Links.begin(), config_.Links.end(),
                     [&](const Link& l) { return l.Address == addr; });
}

bool Engine::isUpNetwork(const util::Prefix& prefix) const {
  return std::any_of(config_.Links.begin(), config_.Links.end(),
                     [&](const Link& l) { return l.Up && l.Network == prefix; });
}

const Engine::Entry* Engine::Find(const util::Prefix& prefix) const {
  const auto it = table_.find(prefix);
  return it == table_.end() ? nullptr : &it->second;
}

Time Engine::nextPeriodic(Time now) {
  // RFC 2453 3.8: the period varies at random, here by up to a sixth either way (30 +- 5 s).
  const auto period = std::chrono::duration_cast<std::chrono::milliseconds>(config_.Timers.Update);
  // For 30 s the period is 30000 ms and the jitter lies between -5000 and 5000. It keeps
  // neighbouring routers from falling into step.
  std::uniform_int_distribution<long long> jitter(-period.count() / 6, period.count() / 6);
  return now + period + std::chrono::milliseconds(jitter(random_));
}

Time Engine::holdOffEnd(Time now) {
  // RFC 2453 3.10.1: a triggered update holds the next one back by 1 to 5 s.
  std::uniform_int_distribution<int> ms(1000, 5000);
  return now + std::chrono::milliseconds(ms(random_));
}

// Enters a link's network as an own route of metric 1, if the configuration originates it. Such a
// route has no expiry, so it stays until its link goes down or a neighbour replaces it during
// deletion.
void Engine::announceOwn(std::size_t link) {
  const util::Prefix& network = config_.Links[link].Network;
  if (std::find(config_.Originated.begin(), config_.Originated.end(), network) ==
      config_.Originated.end()) {
    return;
  }
  auto [it, added] = table_.try_emplace(network);
  // The network may have been learned from a neighbour while the link was down; that entry becomes
  // an own one and leaves the learned count.
  if (!added && !it->second.Own) --learned_;
  it->second = Entry{util::Addr::V4(0), link, 1, true, std::nullopt, std::nullopt, true};
}

// Keeps the route as unreachable for the garbage time instead of erasing it, so that updates can
// tell neighbours it is gone.
void Engine::startDeletion(Time now, Entry& e) {
  e.Metric = kInfinity;
  e.Expires.reset();
  e.DeleteAt = now + config_.Timers.Garbage;
}

// The flag is set before the trigger because sendUpdates selects by it. If one response changes
// three routes and no hold-off runs, the first leaves at once and the other two wait.
void Engine::changed(Time now, Entry& e, Output& out) {
  e.Changed = true;
  out.RoutesChanged = true;
  trigger(now, out);
}

void Engine::trigger(Time now, Output& out) {
  // Changes made during the hold-off keep their flags and leave together, once Tick finds it over
  // or a periodic update is due.
  if (now < holdOffUntil_) {
    triggerPending_ = true;
    return;
  }
  sendUpdates(true, out);
  triggerPending_ = false;
  holdOffUntil_ = holdOffEnd(now);
}

Output Engine::Start(Time now) {
  Output out;
  sendRequests(std::nullopt, out);
  trigger(now, out);
  nextUpdate_ = nextPeriodic(now);
  return out;
}

Output Engine::Receive(Time now, const Arrival& a) {
  Output out;
  const auto link = linkIndex(a.Link);
  auto drop = [&](const std::string& why) {
    out.Drops.push_back("Dropping RIP message " + Where(a) + ": " + why);
    return out;
  };
  if (!link) return drop("not from a RIP link");
  if (!config_.Links[*link].Up) return drop("link is down");
  // Learning from its own message would make the node its own next hop.
  if (isOwnAddress(a.Sender)) return drop("sender is one of this node's addresses");
  if (!config_.Links[*link].Network.Contains(a.Sender)) return drop("sender is not on the link");
  if (a.Destination != MulticastGroup() && !isOwnAddress(a.Destination)) {
    return drop("sent to " + a.Destination.String());
  }
  const util::Result<Message> m = Parse(a.Bytes);
  if (!m) return drop(m.error().Text());
  if (m->Command == Command::Request) {
    answerRequest(now, a, *m, out);
    return out;
  }
  if (a.SenderPort != kPort) return drop("response not from port 520");
  processResponse(now, *link, a.Sender, *m, out);
  return out;
}

// Adds one hop to each advertised metric, capped at kInfinity, and compares it with the table. The
// route's current next hop is believed for better or worse; another neighbour must be strictly
// better, so equal routes do not alternate.
void Engine::processResponse(Time now, std::size_t link, const util::Addr& sender, const Message& m,
                             Output& out) {
  bool full = false;
  for (const ::rip::Entry& e : m.Entries) {
    const std::uint32_t metric = std::min(e.Metric + 1, kInfinity);
    // The networks of up links are the node's own: it reaches them directly.
    if (isUpNetwork(e.Prefix)) continue;
    const auto it = table_.find(e.Prefix);
    if (it == table_.end()) {
      if (metric == kInfinity) continue;
      // learned_ includes routes in deletion, which still take up room in the table. The loop goes
      // on when the limit is reached, since later entries may update known routes.
      if (learned_ >= config_.MaxLearned) {
        full = true;
        continue;
      }
      Entry& fresh = table_[e.Prefix];
      fresh = Entry{sender, link, metric, false, now + config_.Timers.Timeout, std::nullopt, false};
      ++learned_;
      changed(now, fresh, out);
      continue;
    }
    Entry& r = it->second;
    const bool sameSource = !r.Own && r.NextHop == sender;
    if (sameSource) {
      // A reachable metric renews the expiry even if it is unchanged. A repeated kInfinity stops
      // at the next line, so it does not restart the garbage time.
      if (metric < kInfinity) r.Expires = now + config_.Timers.Timeout;
      if (metric == r.Metric) continue;
      if (metric == kInfinity) {
        startDeletion(now, r);
      } else {
        r.Metric = metric;
        r.DeleteAt.reset();
      }
      changed(now, r, out);
    } else if (metric < r.Metric) {
      // A better route through another neighbour (an own route in deletion included).
      if (r.Own) ++learned_;
      // Replacing the whole entry also ends a running deletion and clears Own.
      r = Entry{sender, link, metric, false, now + config_.Timers.Timeout, std::nullopt, false};
      changed(now, r, out);
    }
  }
  if (full) {
    out.Warnings.push_back("RIP table holds " + std::to_string(config_.MaxLearned) +
                           " learned routes: new prefixes from " + sender.String() + " ignored");
  }
}

bool Engine::wholeTableDue(Time now, const util::Addr& sender) {
  // Senders are on the links' networks, yet many can be: forget the ones past their interval.
  if (lastWholeTable_.size() >= 4096) {
    std::erase_if(lastWholeTable_,
                  [&](const auto& e) { return now - e.second >= kWholeTableInterval; });
  }
  const auto [it, fresh] = lastWholeTable_.try_emplace(sender, now);
  if (fresh) return true;
  // A refused request leaves the recorded time alone, so a sender that keeps asking still gets one
  // answer per interval.
  if (now - it->second < kWholeTableInterval) return false;
  it->second = now;
  return true;
}

void Engine::answerRequest(Time now, const Arrival& a, const Message& m, Output& out) {
  if (m.IsWholeTableRequest()) {
    // Not logged either: a flood of them would flood the log instead.
    if (!wholeTableDue(now, a.Sender)) return;
    // Passing the sender's link applies split horizon here as in a periodic update.
    appendTable(a.Sender, a.SenderPort, linkOf(a.Sender), false, out);
    return;
  }
  // RFC 2453 3.9.1: specific entries are answered with the table's metrics, as they stand.
  Message reply;
  reply.Command = Command::Response;
  for (::rip::Entry e : m.Entries) {
    const Entry* r = Find(e.Prefix);
    e.Metric = r == nullptr ? kInfinity : r->Metric;
    e.NextHop = util::Addr::V4(0);
    reply.Entries.push_back(e);
  }
  if (!reply.Entries.empty()) out.Sends.push_back(Send{a.Sender, a.SenderPort, std::move(reply)});
}

// Splits the table into messages of at most kMaxEntries; with a limit of 25, 60 routes give 25, 25
// and 10. An exact multiple leaves no empty message, as flush skips those.
void Engine::appendTable(const util::Addr& to, std::uint16_t port,
                         std::optional<std::size_t> toLink, bool onlyChanged, Output& out) const {
  Message m;
  m.Command = Command::Response;
  auto flush = [&] {
    if (!m.Entries.empty()) out.Sends.push_back(Send{to, port, m});
    m.Entries.clear();
  };
  for (const auto& [prefix, r] : table_) {
    if (onlyChanged && !r.Changed) continue;
    // Split horizon with poisoned reverse: a route learned over the link is told back as
    // unreachable.
    const bool poisoned = !r.Own && toLink && r.Link == *toLink;
    m.Entries.push_back(
        ::rip::Entry{kFamilyInet, 0, prefix, util::Addr::V4(0), poisoned ? kInfinity : r.Metric});
    if (m.Entries.size() == kMaxEntries) flush();
  }
  flush();
}

void Engine::sendUpdates(bool onlyChanged, Output& out) {
  for (const util::Addr& n : config_.Neighbors) {
    const auto link = linkOf(n);
    if (!link || !config_.Links[*link].Up) continue;
    appendTable(n, kPort, link, onlyChanged, out);
  }
  // The flags are cleared only after the loop, so that each neighbour is told the same changes.
  for (auto& [prefix, r] : table_) r.Changed = false;
}

void Engine::sendRequests(std::optional<std::size_t> only, Output& out) {
  for (const util::Addr& n : config_.Neighbors) {
    const auto link = linkOf(n);
    if (!link || !config_.Links[*link].Up || (only && *link != *only)) continue;
    out.Sends.push_back(Send{n, kPort, WholeTableRequest()});
  }
}

Output Engine::Tick(Time now) {
  Output out;
  bool anyChange = false;
  for (auto it = table_.begin(); it != table_.end();) {
    Entry& r = it->second;
    // With a timeout of 180 s and a garbage time of 120 s, a route last heard at 0 turns
    // unreachable at 180 and is erased at 300.
    if (r.Expires && *r.Expires <= now) {
      startDeletion(now, r);
      r.Changed = true;
      anyChange = true;
    }
    if (r.DeleteAt && *r.DeleteAt <= now) {
      if (!r.Own) --learned_;
      // Erasing changes no metric that neighbours know, so it sets RoutesChanged but triggers no
      // update.
      it = table_.erase(it);
      out.RoutesChanged = true;
      continue;
    }
    ++it;
  }
  if (anyChange) out.RoutesChanged = true;
  if (now >= nextUpdate_) {
    sendUpdates(false, out);
    // The full update has just carried the waiting changes too.
    triggerPending_ = false;
    nextUpdate_ = nextPeriodic(now);
  } else if (anyChange || (triggerPending_ && now >= holdOffUntil_)) {
    trigger(now, out);
  }
  return out;
}

Output Engine::SetLinkUp(Time now, const std::string& name, bool up) {
  Output out;
  const auto link = linkIndex(name);
  if (!link || config_.Links[*link].Up == up) return out;
  // Set before anything is sent, because sendRequests and sendUpdates skip links that are down.
  config_.Links[*link].Up = up;
  if (up) {
    announceOwn(*link);
    out.RoutesChanged = true;
    // Asking at once spares the wait for the neighbours' next periodic updates.
    sendRequests(*link, out);
    trigger(now, out);
    return out;
  }
  bool any = false;
  for (auto& [prefix, r] : table_) {
    // Routes already unreachable keep their DeleteAt; starting again would prolong their stay.
    if (r.Link != *link || r.Metric == kInfinity) continue;
    startDeletion(now, r);
    r.Changed = true;
    any = true;
  }
  if (any) {
    out.RoutesChanged = true;
    // The withdrawal goes out at once, whatever the hold-off of earlier triggered updates.
    holdOffUntil_ = now;
    trigger(now, out);
  }
  return out;
}

// The hold-off counts only while an update waits for it; otherwise Tick would be called with
// nothing to do.
Time Engine::NextDeadline() const {
  Time next = nextUpdate_;
  if (triggerPending_) next = std::min(next, holdOffUntil_);
  for (const auto& [prefix, r] : table_) {
    if (r.Expires) next = std::min(next, *r.Expires);
    if (r.DeleteAt) next = std::min(next, *r.DeleteAt);
  }
  return next;
}

std::vector<Route> Engine::ForwardingRoutes() const {
  std::vector<Route> routes;
  for (const auto& [prefix, r] : table_) {
    // Routes in deletion are still announced as unreachable but no longer used for forwarding.
    if (!r.Own && r.Metric < kInfinity) routes.push_back(Route{prefix, r.NextHop, r.Metric});
  }
  return routes;
}

}  // namespace rip
