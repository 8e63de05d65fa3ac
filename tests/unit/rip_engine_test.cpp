// The RIP route engine driven by hand with a fake clock: what it learns, when routes time out and
// go, what it sends and to whom.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "rip/engine.hpp"

namespace {

using namespace std::chrono_literals;
using rip::Engine;
using rip::Output;
using rip::Time;

// The parse result is dereferenced unchecked here and in P, so the text passed in must be a valid
// address or prefix.
util::Addr A(const char* t) {
  return *util::Addr::Parse(t);
}
util::Prefix P(const char* t) {
  return *util::Prefix::Parse(t);
}

// The fake clock starts 365 days after its epoch, so a default-constructed Time lies far before
// every step of these tests.
const Time t0 = Time(std::chrono::hours(24 * 365));
const char* const kN1 = "10.0.0.2";  // neighbour on if0
const char* const kN2 = "10.1.0.2";  // neighbour on if1

// A router with if0 10.0.0.1/24 and if1 10.1.0.1/24, both originated, one RIP neighbour on
// each, and a third link if2 without RIP neighbours.
rip::Config RouterConfig() {
  rip::Config c;
  c.Links = {{"if0", A("10.0.0.1"), P("10.0.0.0/24"), true},
             {"if1", A("10.1.0.1"), P("10.1.0.0/24"), true},
             {"if2", A("10.2.0.1"), P("10.2.0.0/24"), true}};
  c.Originated = {P("10.0.0.0/24"), P("10.1.0.0/24")};
  c.Neighbors = {A(kN1), A(kN2)};
  return c;
}

std::vector<std::uint8_t> Response(const std::map<std::string, std::uint32_t>& routes) {
  wire::RipMessage m;
  for (const auto& [prefix, metric] : routes) {
    m.Entries.push_back(wire::RipEntry{2, 0, P(prefix.c_str()), util::Addr::V4(0), metric});
  }
  return wire::EncodeRip(m);
}

// The defaults describe ordinary router traffic: source port 520, sent to the RIP version 2 group
// 224.0.0.9. Tests override them to play a query tool or a misdirected packet.
rip::Arrival From(const char* link, const char* sender, const std::vector<std::uint8_t>& bytes,
                  std::uint16_t port = 520, const char* dst = "224.0.0.9") {
  return rip::Arrival{link, A(sender), port, A(dst), bytes};
}

// Prefix -> metric of every Response entry sent to `to` (later entries win).
std::map<std::string, std::uint32_t> Told(const Output& out, const char* to) {
  std::map<std::string, std::uint32_t> seen;
  for (const rip::Send& s : out.Sends) {
    if (s.To != A(to) || s.Message.Command != wire::RipCommand::Response) continue;
    for (const wire::RipEntry& e : s.Message.Entries) seen[e.Prefix.String()] = e.Metric;
  }
  return seen;
}

// A request counts only if it goes to the neighbour's own address on port 520; one sent to the
// group would not match.
bool AskedForTable(const Output& out, const char* to) {
  return std::any_of(out.Sends.begin(), out.Sends.end(), [&](const rip::Send& s) {
    return s.To == A(to) && s.Port == 520 && s.Message.IsWholeTableRequest();
  });
}

// Next hop and metric of a table entry, or nullopt once it is gone. A route that timed out or was
// withdrawn still shows up with metric 16 until its deletion, which lets the tests tell the two
// stages apart.
std::optional<std::pair<std::string, std::uint32_t>> Via(const Engine& e, const char* prefix) {
  const Engine::Entry* r = e.Find(P(prefix));
  if (r == nullptr) return std::nullopt;
  return std::make_pair(r->NextHop.String(), r->Metric);
}

using M = std::map<std::string, std::uint32_t>;

}  // namespace

TEST(RipEngine, StartAsksEveryNeighbourAndAnnouncesTheOriginatedPrefixes) {
  Engine e(RouterConfig(), t0);
  const Output out = e.Start(t0);
  for (const char* n : {kN1, kN2}) {
    SCOPED_TRACE(n);
    EXPECT_TRUE(AskedForTable(out, n));
    // Originated prefixes go out with metric 1 to both sides, and even the network of the
    // neighbour's own link is not poisoned.
    EXPECT_EQ(Told(out, n), (M{{"10.0.0.0/24", 1}, {"10.1.0.0/24", 1}}));
  }
  // The originated prefixes are in the engine's table, yet ForwardingRoutes reports learned routes
  // only.
  EXPECT_TRUE(e.ForwardingRoutes().empty());
}

TEST(RipEngine, LearnedRouteCountsOneMoreHopAndIsToldBackPoisoned) {
  Engine e(RouterConfig(), t0);
  e.Start(t0);
  // Ten seconds is beyond the hold-off of at most 5 s that the start's announcement began, so the
  // triggered update comes out of this same call.
  const Output out = e.Receive(t0 + 10s, From("if0", kN1, Response({{"192.168.5.0/24", 2}})));
  EXPECT_TRUE(out.Drops.empty());
  EXPECT_TRUE(out.RoutesChanged);
  const auto routes = e.ForwardingRoutes();
  ASSERT_EQ(routes.size(), 1u);
  EXPECT_EQ(routes[0].Prefix, P("192.168.5.0/24"));
  EXPECT_EQ(routes[0].NextHop, A(kN1));
  EXPECT_EQ(routes[0].Metric, 3u);
  // The triggered update: the news to the other side, poisoned reverse to the source.
  EXPECT_EQ(Told(out, kN2), (M{{"192.168.5.0/24", 3}}));
  EXPECT_EQ(Told(out, kN1), (M{{"192.168.5.0/24", 16}}));
  // A route of the node's own link networks is never learned; metric 16 of an unknown prefix
  // adds nothing.
  const Output own =
      e.Receive(t0 + 40s, From("if0", kN1, Response({{"10.1.0.0/24", 1}, {"10.9.0.0/16", 16}})));
  EXPECT_FALSE(own.RoutesChanged);
  EXPECT_EQ(Via(e, "10.1.0.0/24"), std::make_pair(std::string("0.0.0.0"), 1u));
  EXPECT_FALSE(Via(e, "10.9.0.0/16"));
}

TEST(RipEngine, RouteTimesOutThenIsDeletedUnlessRefreshed) {
  Engine e(RouterConfig(), t0);
  e.Start(t0);
  e.Receive(t0, From("if0", kN1, Response({{"192.168.5.0/24", 1}, {"192.168.6.0/24", 1}})));
  // Only the first is refreshed by its neighbour at 100 s.
  e.Receive(t0 + 100s, From("if0", kN1, Response({{"192.168.5.0/24", 1}})));
  // Only an upper bound, because a periodic update may be due well before the first timeout; a
  // caller sleeping until the deadline must not miss the timeout.
  EXPECT_LE(e.NextDeadline(), t0 + 180s);

  Output out = e.Tick(t0 + 180s);
  EXPECT_TRUE(out.RoutesChanged);
  // Expiry keeps the entry and its next hop and only raises the metric to 16, which also takes it
  // out of ForwardingRoutes.
  EXPECT_EQ(Via(e, "192.168.6.0/24"), std::make_pair(std::string(kN1), 16u));
  EXPECT_EQ(Via(e, "192.168.5.0/24"), std::make_pair(std::string(kN1), 2u));
  ASSERT_EQ(e.ForwardingRoutes().size(), 1u);
  // Indexing a missing prefix would give 0, so 16 also proves that the entry was sent.
  EXPECT_EQ(Told(out, kN2)["192.168.6.0/24"], 16u);  // the timeout is announced at once

  e.Tick(t0 + 280s);
  EXPECT_EQ(Via(e, "192.168.5.0/24"), std::make_pair(std::string(kN1), 16u));
  e.Tick(t0 + 299s);
  EXPECT_TRUE(e.Find(P("192.168.6.0/24")));
  out = e.Tick(t0 + 300s);  // 180 s + 120 s of garbage collection
  EXPECT_FALSE(e.Find(P("192.168.6.0/24")));
  EXPECT_TRUE(e.Find(P("192.168.5.0/24")));
  e.Tick(t0 + 400s);
  EXPECT_FALSE(e.Find(P("192.168.5.0/24")));
  EXPECT_TRUE(e.ForwardingRoutes().empty());
}

// Another neighbour takes a route over only with a strictly smaller metric, while the neighbour in
// use is believed whether its news is better or worse. In the equal case N2 sends 2, which counts
// as 3 and does not beat the 3 held via N1.
TEST(RipEngine, ReplacedOnlyByABetterRouteOrByNewsFromTheSameNeighbour) {
  struct Case {
    const char* what;
    const char* link;
    const char* sender;
    std::uint32_t metric;  // as sent; the table holds one more
    const char* next_hop;
    std::uint32_t expected;
  };
  // The route starts via N1 with metric 3.
  const Case cases[] = {
      {"worse from another neighbour", "if1", kN2, 5, kN1, 3},
      {"equal from another neighbour", "if1", kN2, 2, kN1, 3},
      {"better from another neighbour", "if1", kN2, 1, kN2, 2},
      {"worse from the same neighbour", "if0", kN1, 5, kN1, 6},
      {"better from the same neighbour", "if0", kN1, 1, kN1, 2},
      {"unreachable from the same neighbour", "if0", kN1, 16, kN1, 16},
      {"unreachable from another neighbour", "if1", kN2, 16, kN1, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Engine e(RouterConfig(), t0);
    e.Start(t0);
    e.Receive(t0, From("if0", kN1, Response({{"172.20.0.0/16", 2}})));
    const Output out =
        e.Receive(t0 + 5s, From(c.link, c.sender, Response({{"172.20.0.0/16", c.metric}})));
    // An offer that loses is still a valid message, so it must not be reported as a drop.
    EXPECT_TRUE(out.Drops.empty());
    EXPECT_EQ(Via(e, "172.20.0.0/16"), std::make_pair(std::string(c.next_hop), c.expected));
  }
  // A route in deletion is taken over by any usable one.
  Engine e(RouterConfig(), t0);
  e.Start(t0);
  e.Receive(t0, From("if0", kN1, Response({{"172.20.0.0/16", 2}})));
  e.Receive(t0 + 1s, From("if0", kN1, Response({{"172.20.0.0/16", 16}})));
  // 14 + 1 = 15 is the largest metric that still counts as reachable, and it is enough to replace
  // a route at 16.
  e.Receive(t0 + 2s, From("if1", kN2, Response({{"172.20.0.0/16", 14}})));
  EXPECT_EQ(Via(e, "172.20.0.0/16"), std::make_pair(std::string(kN2), 15u));
  // The takeover must clear the deletion time set by the withdrawal at 1 s, or the fresh route
  // would still be marked for removal.
  EXPECT_FALSE(e.Find(P("172.20.0.0/16"))->DeleteAt);
}

TEST(RipEngine, TriggeredUpdatesAreHeldBackAndCarryOnlyTheChanges) {
  Engine e(RouterConfig(), t0);
  e.Start(t0);  // the start's announcement is a triggered update: the next waits 1 to 5 s
  Output first = e.Receive(t0 + 10ms, From("if0", kN1, Response({{"192.168.1.0/24", 1}})));
  EXPECT_TRUE(Told(first, kN2).empty());
  // The hold-off is random, so the test reads its end from the engine and checks the range instead
  // of expecting one fixed moment.
  const Time due = e.NextDeadline();
  EXPECT_GE(due, t0 + 1s);
  EXPECT_LE(due, t0 + 5s);
  Output second = e.Receive(t0 + 20ms, From("if0", kN1, Response({{"192.168.2.0/24", 1}})));
  EXPECT_TRUE(second.Sends.empty());
  // One millisecond before the deadline nothing may go out, and at the deadline both changes leave
  // together. The exact comparison after that also shows that the unchanged originated prefixes
  // are not repeated.
  EXPECT_TRUE(e.Tick(due - 1ms).Sends.empty());
  const Output held = e.Tick(due);
  EXPECT_EQ(Told(held, kN2), (M{{"192.168.1.0/24", 2}, {"192.168.2.0/24", 2}}));
  // Nothing changed since: no update until the periodic one.
  const Time periodic = e.NextDeadline();
  // The periodic timer counts from the start at t0; sending the triggered update did not push it
  // back.
  EXPECT_GE(periodic, t0 + 25s);
  EXPECT_LE(periodic, t0 + 35s);
}

TEST(RipEngine, PeriodicUpdatesCarryTheWholeTableEveryThirtySecondsWithJitter) {
  Engine e(RouterConfig(), t0);
  e.Start(t0);
  e.Receive(t0, From("if0", kN1, Response({{"192.168.1.0/24", 1}})));
  // This update has to be out of the way first, otherwise the loop would take its deadline, at
  // most 5 s, for the first period.
  e.Tick(e.NextDeadline());  // the held-back triggered update of the new route
  Time last = t0;
  std::vector<std::chrono::milliseconds> periods;
  for (int i = 0; i < 8; ++i) {
    const Time next = e.NextDeadline();
    const Output out = e.Tick(next);
    // The neighbour refreshes its route just before each update, so it never times out.
    e.Receive(next, From("if0", kN1, Response({{"192.168.1.0/24", 1}})));
    // The first period is measured from the start at t0, the others from the update before.
    periods.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(next - last));
    last = next;
    EXPECT_EQ(Told(out, kN2), (M{{"10.0.0.0/24", 1}, {"10.1.0.0/24", 1}, {"192.168.1.0/24", 2}}));
    EXPECT_EQ(Told(out, kN1)["192.168.1.0/24"], 16u);
  }
  for (auto p : periods) {
    EXPECT_GE(p, 25s);
    EXPECT_LE(p, 35s);
  }
  // Were all eight periods equal, the count of the first would be 8. At least one must differ,
  // which a fixed 30 s timer would fail.
  EXPECT_NE(std::count(periods.begin(), periods.end(), periods[0]),
            static_cast<long>(periods.size()));
}

// Taking if1 down loses both its own network and what was learned over it. N1 hears of that with
// metric 16, while nothing more is sent to N2 because its link is down.
TEST(RipEngine, DownWithdrawsAtOnceAndStopsRipOnTheLinkUpAnnouncesAndAsks) {
  Engine e(RouterConfig(), t0);
  e.Start(t0);
  e.Receive(t0 + 1s, From("if1", kN2, Response({{"192.168.9.0/24", 1}})));
  e.Receive(t0 + 1s, From("if0", kN1, Response({{"192.168.8.0/24", 1}})));

  // Within the hold-off of earlier triggered updates: the withdrawal still goes at once.
  const Output down = e.SetLinkUp(t0 + 1500ms, "if1", false);
  EXPECT_TRUE(down.RoutesChanged);
  // With the change still held back from 1 s (poisoned back to its source).
  EXPECT_EQ(Told(down, kN1),
            (M{{"10.1.0.0/24", 16}, {"192.168.9.0/24", 16}, {"192.168.8.0/24", 16}}));
  EXPECT_TRUE(Told(down, kN2).empty());
  const auto routes = e.ForwardingRoutes();
  ASSERT_EQ(routes.size(), 1u);
  EXPECT_EQ(routes[0].Prefix, P("192.168.8.0/24"));

  // The message is well formed, but a link that is down takes no part in RIP: it costs one drop
  // line and teaches nothing.
  const Output ignored = e.Receive(t0 + 2s, From("if1", kN2, Response({{"192.168.7.0/24", 1}})));
  EXPECT_EQ(ignored.Drops.size(), 1u);
  EXPECT_FALSE(e.Find(P("192.168.7.0/24")));
  // Going 40 s past the next deadline makes a periodic update certainly due, as periods last 35 s
  // at most, and still stays before the 100 s step below.
  const Output periodic = e.Tick(e.NextDeadline() + 40s);
  EXPECT_TRUE(Told(periodic, kN2).empty());
  EXPECT_FALSE(AskedForTable(periodic, kN2));

  const Output up = e.SetLinkUp(t0 + 100s, "if1", true);
  EXPECT_TRUE(AskedForTable(up, kN2));
  EXPECT_FALSE(AskedForTable(up, kN1));
  EXPECT_EQ(Told(up, kN1)["10.1.0.0/24"], 1u);
  EXPECT_EQ(Told(up, kN2)["10.1.0.0/24"], 1u);
  const Output news = e.Receive(t0 + 101s, From("if1", kN2, Response({{"192.168.9.0/24", 1}})));
  EXPECT_TRUE(news.RoutesChanged);
  EXPECT_EQ(Via(e, "192.168.9.0/24"), std::make_pair(std::string(kN2), 2u));
}

// A link's network is closed to learning only while that link is up. With if1 down, N1's offer of
// 3 is stored as 4, and when the link returns the node's own entry with metric 1 replaces it, even
// though N1's route is only a second old.
TEST(RipEngine, LinkNetworkIsLearnedThroughOthersWhileItsLinkIsDown) {
  Engine e(RouterConfig(), t0);
  e.Start(t0);
  e.SetLinkUp(t0, "if1", false);
  e.Receive(t0 + 1s, From("if0", kN1, Response({{"10.1.0.0/24", 3}})));
  EXPECT_EQ(Via(e, "10.1.0.0/24"), std::make_pair(std::string(kN1), 4u));
  e.SetLinkUp(t0 + 2s, "if1", true);
  EXPECT_EQ(Via(e, "10.1.0.0/24"), std::make_pair(std::string("0.0.0.0"), 1u));
  EXPECT_TRUE(e.ForwardingRoutes().empty());
}

TEST(RipEngine, RequestsAreAnswered) {
  Engine e(RouterConfig(), t0);
  e.Start(t0);
  e.Receive(t0, From("if0", kN1, Response({{"192.168.1.0/24", 4}})));

  wire::RipMessage whole = wire::WholeTableRequest();
  // From a router (port 520) on if0: the table with split horizon, to its port.
  Output out = e.Receive(t0 + 1s, From("if0", kN1, wire::EncodeRip(whole)));
  EXPECT_EQ(Told(out, kN1), (M{{"10.0.0.0/24", 1}, {"10.1.0.0/24", 1}, {"192.168.1.0/24", 16}}));
  ASSERT_FALSE(out.Sends.empty());
  EXPECT_EQ(out.Sends[0].Port, 520);
  // From a query tool's port on if1, to this node's address.
  out = e.Receive(t0 + 1s, From("if1", "10.1.0.77", wire::EncodeRip(whole), 5555, "10.1.0.1"));
  ASSERT_EQ(out.Sends.size(), 1u);
  EXPECT_EQ(out.Sends[0].Port, 5555);
  EXPECT_EQ(Told(out, "10.1.0.77")["192.168.1.0/24"], 5u);

  wire::RipMessage some;
  some.Command = wire::RipCommand::Request;
  some.Entries = {wire::RipEntry{2, 0, P("192.168.1.0/24"), util::Addr::V4(0), 0},
                  wire::RipEntry{2, 0, P("172.31.0.0/16"), util::Addr::V4(0), 0}};
  out = e.Receive(t0 + 2s, From("if0", kN1, wire::EncodeRip(some), 4000, "10.0.0.1"));
  EXPECT_EQ(Told(out, kN1), (M{{"192.168.1.0/24", 5}, {"172.31.0.0/16", 16}}));
}

// Whole-table answers: two at once per asker, then one per 5 s; the askers that are no
// neighbour share four at once, then one per 500 ms, however many addresses they come from.
TEST(RipEngine, WholeTableAnswersAreLimitedPerAskerAndForStrangersTogether) {
  Engine e(RouterConfig(), t0);
  e.Start(t0);
  const std::vector<std::uint8_t> whole = wire::EncodeRip(wire::WholeTableRequest());
  struct Step {
    std::chrono::milliseconds at;
    const char* from;
    bool answered;
  };
  const Step steps[] = {
      // A neighbour: two at once (it restarted, its link came back), then one per 5 s.
      {1000ms, kN1, true},
      {1001ms, kN1, true},
      {1002ms, kN1, false},
      {5999ms, kN1, false},
      {6000ms, kN1, true},
      {6001ms, kN1, false},
      // Strangers: their own limit, and four at once among them all.
      {7000ms, "10.0.0.50", true},
      {7000ms, "10.0.0.50", true},
      {7000ms, "10.0.0.50", false},  // its own budget: the shared one is not touched
      {7000ms, "10.0.0.51", true},
      {7000ms, "10.0.0.52", true},
      {7000ms, "10.0.0.53", false},
      {7000ms, "10.0.0.54", false},
      {7000ms, kN2, true},  // neighbours do not share the strangers' budget
      {7500ms, "10.0.0.55", true},
      {7500ms, "10.0.0.56", false},
      {7500ms, kN2, true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::to_string(s.at.count()) + " ms from " + s.from);
    const char* link = std::string(s.from) == kN2 ? "if1" : "if0";
    const Output out = e.Receive(t0 + s.at, From(link, s.from, whole));
    EXPECT_EQ(!Told(out, s.from).empty(), s.answered);
    EXPECT_TRUE(out.Drops.empty());
  }
  // Requests for some entries are small answers of their own, not limited.
  wire::RipMessage some;
  some.Command = wire::RipCommand::Request;
  some.Entries = {wire::RipEntry{2, 0, P("10.1.0.0/24"), util::Addr::V4(0), 0}};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Told(e.Receive(t0 + 8s, From("if0", kN1, wire::EncodeRip(some))), kN1),
              (M{{"10.1.0.0/24", 1}}));
  }
}

TEST(RipEngine, BadInputIsDroppedWithOneLineAndChangesNothing) {
  const auto good = Response({{"192.168.3.0/24", 1}});
  auto version1 = good;
  // Byte 1 of the header is the version; the rest of the message stays valid, so only the version
  // can be the reason for refusal.
  version1[1] = 1;
  const struct Case {
    const char* what;
    rip::Arrival arrival;
    const char* reason;
  } cases[] = {
      {"not from a link", From("", kN1, good), "not from a RIP link"},
      {"unknown link", From("if9", kN1, good), "not from a RIP link"},
      {"own address as sender", From("if0", "10.0.0.1", good), "this node's addresses"},
      {"own address of another link", From("if0", "10.1.0.1", good), "this node's addresses"},
      {"sender on another link", From("if0", kN2, good), "not on the link"},
      {"to another host", From("if0", kN1, good, 520, "10.0.0.9"), "sent to 10.0.0.9"},
      {"to another group", From("if0", kN1, good, 520, "224.0.0.5"), "sent to 224.0.0.5"},
      {"response from port 521", From("if0", kN1, good, 521), "not from port 520"},
      {"version 1", From("if0", kN1, version1), "version 1"},
      {"truncated", From("if0", kN1, std::vector<std::uint8_t>(good.begin(), good.end() - 1)),
       "ends inside an entry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Engine e(RouterConfig(), t0);
    e.Start(t0);
    // At 10 s the hold-off is over and no periodic update is due yet, so a route learned by
    // mistake would show in Sends at once, and an empty Sends means something.
    const Output out = e.Receive(t0 + 10s, c.arrival);
    ASSERT_EQ(out.Drops.size(), 1u);
    EXPECT_NE(out.Drops[0].find(c.reason), std::string::npos) << out.Drops[0];
    EXPECT_FALSE(out.RoutesChanged);
    EXPECT_TRUE(out.Sends.empty());
    EXPECT_FALSE(e.Find(P("192.168.3.0/24")));
  }
}

TEST(RipEngine, LearnedRoutesAreBounded) {
  rip::Config c = RouterConfig();
  c.MaxLearned = 3;
  Engine e(c, t0);
  e.Start(t0);
  const Output out = e.Receive(t0, From("if0", kN1,
                                        Response({{"192.168.1.0/24", 1},
                                                  {"192.168.2.0/24", 1},
                                                  {"192.168.3.0/24", 1},
                                                  {"192.168.4.0/24", 1},
                                                  {"192.168.5.0/24", 1}})));
  EXPECT_EQ(e.ForwardingRoutes().size(), 3u);
  // Two of the five prefixes do not fit, but the whole message gives a single warning.
  ASSERT_EQ(out.Warnings.size(), 1u);
  EXPECT_NE(out.Warnings[0].find("3 learned routes"), std::string::npos);
  // Once one is deleted, a new prefix fits again.
  const std::string kept = e.ForwardingRoutes()[0].Prefix.String();
  e.Receive(t0 + 2s, From("if0", kN1, Response({{kept, 16}})));
  // The withdrawn route is removed after its 120 s. The other two, last heard at 0 s, live until
  // 180 s, so just one place is free for the new prefix.
  e.Tick(t0 + 2s + 120s);
  e.Receive(t0 + 123s, From("if0", kN1, Response({{"192.168.9.0/24", 1}})));
  EXPECT_TRUE(e.Find(P("192.168.9.0/24")));
}
