/*
 * Holds the RIP routing table and decides what to send, without touching sockets, clocks or the
 * forwarding table. Callers pass in the time with each event and get back an Output with messages,
 * drops, warnings and a flag for changed routes. Receive and SetLinkUp alter entries and trigger
 * updates, Tick acts on expired deadlines, and NextDeadline says when Tick is next needed.
 * Throughout, learned_ equals the number of entries not marked Own, including those waiting for
 * deletion, so code that adds, erases or changes the owner of an entry must adjust it.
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

// The hold-off starts out already over, so the first trigger in Start is sent at once.
Engine::Engine(Config config, Time now)
    : config_(std::move(config)), next_update_(now), hold_off_until_(now), random_(config_.Seed) {
  for (std::size_t i = 0; i < config_.Links.size(); ++i) {
    if (config_.Links[i].Up) AnnounceOwn(i);
  }
}

std::optional<std::size_t> Engine::LinkIndex(const std::string& name) const {
  for (std::size_t i = 0; i < config_.Links.size(); ++i) {
    if (config_.Links[i].Name == name) return i;
  }
  return std::nullopt;
}

std::optional<std::size_t> Engine::LinkOf(const util::Addr& addr) const {
  // When networks overlap, the first link in configuration order wins.
  for (std::size_t i = 0; i < config_.Links.size(); ++i) {
    if (config_.Links[i].Network.Contains(addr)) return i;
  }
  return std::nullopt;
}

bool Engine::IsOwnAddress(const util::Addr& addr) const {
  return std::any_of(config_.Links.begin(), config_.Links.end(),
                     [&](const Link& l) { return l.Address == addr; });
}

bool Engine::IsUpNetwork(const util::Prefix& prefix) const {
  // The match is exact: a longer prefix inside a link's network can still be learned.
  return std::any_of(config_.Links.begin(), config_.Links.end(),
                     [&](const Link& l) { return l.Up && l.Network == prefix; });
}

const Engine::Entry* Engine::Find(const util::Prefix& prefix) const {
  const auto it = table_.find(prefix);
  return it == table_.end() ? nullptr : &it->second;
}

Time Engine::NextPeriodic(Time now) {
  // RFC 2453 3.8: the period varies at random, here by up to a sixth either way (30 +- 5 s).
  const auto period = std::chrono::duration_cast<std::chrono::milliseconds>(config_.Timers.Update);
  // Computed in milliseconds so that short periods vary too: 1 s gives 1000 / 6 = 166 ms either
  // way, where whole seconds would give 0.
  std::uniform_int_distribution<long long> jitter(-period.count() / 6, period.count() / 6);
  return now + period + std::chrono::milliseconds(jitter(random_));
}

Time Engine::HoldOffEnd(Time now) {
  // RFC 2453 3.10.1: a triggered update holds the next one back by 1 to 5 s.
  std::uniform_int_distribution<int> ms(1000, 5000);
  return now + std::chrono::milliseconds(ms(random_));
}

void Engine::AnnounceOwn(std::size_t link) {
  const util::Prefix& network = config_.Links[link].Network;
  // Only networks listed as originated are announced; other links still carry RIP but add no entry
  // of their own.
  if (std::find(config_.Originated.begin(), config_.Originated.end(), network) ==
      config_.Originated.end()) {
    return;
  }
  auto [it, added] = table_.try_emplace(network);
  // The node's own route replaces a learned one for the same prefix, which then no longer counts
  // as learned.
  if (!added && !it->second.Own) --learned_;
  it->second = Entry{util::Addr::V4(0), link, 1, true, std::nullopt, std::nullopt, true};
}

// The entry stays in the table at infinity for the garbage time so that updates can tell
// neighbours it is gone. Expires must be cleared, or each Tick would restart the deletion and the
// entry would never be erased. Marking the entry as changed is left to the caller.
void Engine::StartDeletion(Time now, Entry& e) {
  e.Metric = wire::kRipInfinity;
  e.Expires.reset();
  e.DeleteAt = now + config_.Timers.Garbage;
}

void Engine::Changed(Time now, Entry& e, Output& out) {
  e.Changed = true;
  out.RoutesChanged = true;
  Trigger(now, out);
}

void Engine::Trigger(Time now, Output& out) {
  if (now < hold_off_until_) {
    // The entries keep their Changed flags, so one later update carries what has gathered during
    // the hold-off.
    trigger_pending_ = true;
    return;
  }
  SendUpdates(true, out);
  trigger_pending_ = false;
  hold_off_until_ = HoldOffEnd(now);
}

Output Engine::Start(Time now) {
  Output out;
  SendRequests(std::nullopt, out);
  // Sends the own routes, which AnnounceOwn marked as changed.
  Trigger(now, out);
  next_update_ = NextPeriodic(now);
  return out;
}

Output Engine::Receive(Time now, const Arrival& a) {
  Output out;
  const auto link = LinkIndex(a.Link);
  auto drop = [&](const std::string& why) {
    out.Drops.push_back("Dropping RIP message " + Where(a) + ": " + why);
    return out;
  };
  if (!link) return drop("not from a RIP link");
  if (!config_.Links[*link].Up) return drop("link is down");
  if (IsOwnAddress(a.Sender)) return drop("sender is one of this node's addresses");
  // The sender becomes the next hop of what it announces, so it must be directly reachable on this
  // link.
  if (!config_.Links[*link].Network.Contains(a.Sender)) return drop("sender is not on the link");
  if (a.Destination != wire::RipMulticastGroup() && !IsOwnAddress(a.Destination)) {
    return drop("sent to " + a.Destination.String());
  }
  const util::Result<wire::RipMessage> m = wire::ParseRip(a.Bytes);
  if (!m) return drop(m.error().Text());
  if (m->Command == wire::RipCommand::Request) {
    AnswerRequest(now, a, *m, out);
    return out;
  }
  // Checked for responses only; a request may come from another port and is answered to that port.
  if (a.SenderPort != wire::kRipPort) return drop("response not from port 520");
  ProcessResponse(now, *link, a.Sender, *m, out);
  return out;
}

void Engine::ProcessResponse(Time now, std::size_t link, const util::Addr& sender,
                             const wire::RipMessage& m, Output& out) {
  bool full = false;
  for (const wire::RipEntry& e : m.Entries) {
    // Adds the hop to the sender and caps the sum at infinity: an announced 3 becomes 4, and 15
    // becomes RIP's infinity of 16.
    const std::uint32_t metric = std::min(e.Metric + 1, wire::kRipInfinity);
    // The networks of up links are the node's own: it reaches them directly.
    if (IsUpNetwork(e.Prefix)) continue;
    const auto it = table_.find(e.Prefix);
    if (it == table_.end()) {
      // An unknown prefix announced as unreachable is not worth an entry.
      if (metric == wire::kRipInfinity) continue;
      // The limit stops new prefixes only; entries already in the table are still refreshed and
      // changed.
      if (learned_ >= config_.MaxLearned) {
        full = true;
        continue;
      }
      Entry& fresh = table_[e.Prefix];
      fresh = Entry{sender, link, metric, false, now + config_.Timers.Timeout, std::nullopt, false};
      ++learned_;
      // Triggers per entry: if three new routes arrive outside a hold-off, the first is sent at
      // once and the other two wait for its end.
      Changed(now, fresh, out);
      continue;
    }
    Entry& r = it->second;
    const bool same_source = !r.Own && r.NextHop == sender;
    if (same_source) {
      // A finite report renews the timeout even when the metric is unchanged.
      if (metric < wire::kRipInfinity) r.Expires = now + config_.Timers.Timeout;
      // Also covers a repeated report of infinity, which must not restart a running deletion.
      if (metric == r.Metric) continue;
      if (metric == wire::kRipInfinity) {
        StartDeletion(now, r);
      } else {
        r.Metric = metric;
        // A finite metric from the same neighbour revives a route that was being deleted.
        r.DeleteAt.reset();
      }
      Changed(now, r, out);
    } else if (metric < r.Metric) {
      // A better route through another neighbour (an own route in deletion included).
      if (r.Own) ++learned_;
      r = Entry{sender, link, metric, false, now + config_.Timers.Timeout, std::nullopt, false};
      Changed(now, r, out);
    }
  }
  if (full) {
    out.Warnings.push_back("RIP table holds " + std::to_string(config_.MaxLearned) +
                           " learned routes: new prefixes from " + sender.String() + " ignored");
  }
}

bool Engine::IsNeighbor(const util::Addr& addr) const {
  return std::find(config_.Neighbors.begin(), config_.Neighbors.end(), addr) !=
         config_.Neighbors.end();
}

bool Engine::WholeTableDue(Time now, const util::Addr& sender) {
  const bool neighbor = IsNeighbor(sender);
  auto it = whole_table_askers_.find(sender);
  if (it == whole_table_askers_.end()) {
    // Configured neighbours are exempt from the limit on remembered askers. A stranger gets no
    // answer if the purge frees no place.
    if (!neighbor && whole_table_askers_.size() >= kMaxWholeTableAskers) {
      std::erase_if(whole_table_askers_, [&](const auto& a) { return a.second.Whole(now); });
      if (whole_table_askers_.size() >= kMaxWholeTableAskers) return false;
    }
    it = whole_table_askers_.try_emplace(sender).first;
  }
  // The stranger's own budget is looked at first, so that one asking too often does not use
  // up the budget the others share.
  WholeTableBudget own = it->second;
  if (!own.Take(now, kWholeTablePerAsker)) return false;
  if (!neighbor && !strangers_.Take(now, kStrangerAnswers)) return false;
  // Stored only after both budgets agreed, so a refusal by the shared one costs the asker nothing.
  it->second = own;
  return true;
}

void Engine::AnswerRequest(Time now, const Arrival& a, const wire::RipMessage& m, Output& out) {
  if (m.IsWholeTableRequest()) {
    // An asker over its budget gets silence, not an error.
    if (!WholeTableDue(now, a.Sender)) return;
    AppendTable(a.Sender, a.SenderPort, LinkOf(a.Sender), false, out);
    return;
  }
  // RFC 2453 3.9.1: specific entries are answered with the table's metrics, as they stand.
  wire::RipMessage reply;
  reply.Command = wire::RipCommand::Response;
  for (wire::RipEntry e : m.Entries) {
    const Entry* r = Find(e.Prefix);
    // Unknown prefixes are answered with infinity; split horizon is not applied here.
    e.Metric = r == nullptr ? wire::kRipInfinity : r->Metric;
    e.NextHop = util::Addr::V4(0);
    reply.Entries.push_back(e);
  }
  if (!reply.Entries.empty()) out.Sends.push_back(Send{a.Sender, a.SenderPort, std::move(reply)});
}

void Engine::AppendTable(const util::Addr& to, std::uint16_t port,
                         std::optional<std::size_t> to_link, bool only_changed, Output& out) const {
  wire::RipMessage m;
  m.Command = wire::RipCommand::Response;
  auto flush = [&] {
    // Sends a copy and keeps the command set for the next part. With RIP's 25 entries per message,
    // 60 routes leave as 25, 25 and 10, and 50 leave as two, since an empty rest is not sent.
    if (!m.Entries.empty()) out.Sends.push_back(Send{to, port, m});
    m.Entries.clear();
  };
  for (const auto& [prefix, r] : table_) {
    if (only_changed && !r.Changed) continue;
    // Split horizon with poisoned reverse: a route learned over the link is told back as
    // unreachable.
    const bool poisoned = !r.Own && to_link && r.Link == *to_link;
    m.Entries.push_back(wire::RipEntry{wire::kFamilyInet, 0, prefix, util::Addr::V4(0),
                                       poisoned ? wire::kRipInfinity : r.Metric});
    if (m.Entries.size() == wire::kRipMaxEntries) flush();
  }
  flush();
}

void Engine::SendUpdates(bool only_changed, Output& out) {
  for (const util::Addr& n : config_.Neighbors) {
    const auto link = LinkOf(n);
    if (!link || !config_.Links[*link].Up) continue;
    AppendTable(n, wire::kRipPort, link, only_changed, out);
  }
  // Cleared only after the loop over the neighbours, so that they are all told of the same
  // changes.
  for (auto& [prefix, r] : table_) r.Changed = false;
}

void Engine::SendRequests(std::optional<std::size_t> only, Output& out) {
  for (const util::Addr& n : config_.Neighbors) {
    const auto link = LinkOf(n);
    // With `only` set, just the neighbours on that link are asked, as when it has come up.
    if (!link || !config_.Links[*link].Up || (only && *link != *only)) continue;
    out.Sends.push_back(Send{n, wire::kRipPort, wire::WholeTableRequest()});
  }
}

Output Engine::Tick(Time now) {
  Output out;
  bool any_change = false;
  for (auto it = table_.begin(); it != table_.end();) {
    Entry& r = it->second;
    // With a timeout of 180 s and a garbage time of 120 s, a route last heard at 0 becomes
    // unreachable at 180 and is erased at 300.
    if (r.Expires && *r.Expires <= now) {
      StartDeletion(now, r);
      r.Changed = true;
      any_change = true;
    }
    if (r.DeleteAt && *r.DeleteAt <= now) {
      // Erasing sets no any_change: the withdrawal was already triggered when the deletion began.
      if (!r.Own) --learned_;
      it = table_.erase(it);
      out.RoutesChanged = true;
      continue;
    }
    ++it;
  }
  if (any_change) out.RoutesChanged = true;
  if (now >= next_update_) {
    SendUpdates(false, out);
    // The full update has just carried the changes that a pending trigger was waiting to send.
    trigger_pending_ = false;
    next_update_ = NextPeriodic(now);
  } else if (any_change || (trigger_pending_ && now >= hold_off_until_)) {
    Trigger(now, out);
  }
  return out;
}

Output Engine::SetLinkUp(Time now, const std::string& name, bool up) {
  Output out;
  const auto link = LinkIndex(name);
  if (!link || config_.Links[*link].Up == up) return out;
  // Set before anything is sent, because SendRequests and SendUpdates skip neighbours on links
  // that are down.
  config_.Links[*link].Up = up;
  if (up) {
    AnnounceOwn(*link);
    out.RoutesChanged = true;
    SendRequests(*link, out);
    Trigger(now, out);
    return out;
  }
  bool any = false;
  for (auto& [prefix, r] : table_) {
    // Own and learned routes over the link are both withdrawn; those already at infinity keep
    // their running deletion time.
    if (r.Link != *link || r.Metric == wire::kRipInfinity) continue;
    StartDeletion(now, r);
    r.Changed = true;
    any = true;
  }
  if (any) {
    out.RoutesChanged = true;
    // The withdrawal goes out at once, whatever the hold-off of earlier triggered updates.
    hold_off_until_ = now;
    Trigger(now, out);
  }
  return out;
}

// Must cover each deadline that Tick acts on; one left out would wait for some other event to wake
// the loop.
Time Engine::NextDeadline() const {
  Time next = next_update_;
  if (trigger_pending_) next = std::min(next, hold_off_until_);
  for (const auto& [prefix, r] : table_) {
    if (r.Expires) next = std::min(next, *r.Expires);
    if (r.DeleteAt) next = std::min(next, *r.DeleteAt);
  }
  return next;
}

std::vector<Route> Engine::ForwardingRoutes() const {
  std::vector<Route> routes;
  for (const auto& [prefix, r] : table_) {
    // Own networks are left to the node's local routes. Routes in deletion stop being used for
    // forwarding at once, although they are still announced as unreachable.
    if (!r.Own && r.Metric < wire::kRipInfinity)
      routes.push_back(Route{prefix, r.NextHop, r.Metric});
  }
  return routes;
}

}  // namespace rip
