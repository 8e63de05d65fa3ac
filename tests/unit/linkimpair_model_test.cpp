/*
 * Checks random impairment decisions on their own, then the link that applies them to datagrams.
 * Decide draws a run of decisions from a fresh model, and the first tests compare, count and bound
 * them. The later tests hand datagrams to Accept at made-up times and collect them with
 * ReleaseDue, through Release or by following NextEvent in Departures, so they do not wait on a
 * real clock. A datagram is known by its first byte, which is how order and copies are read back.
 * The last tests put a line rate and a bounded queue before the delay, and change the conditions
 * while datagrams are under way.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "linkimpair/impair_model.hpp"
#include "linkimpair/impaired_link.hpp"

using namespace std::chrono_literals;
using linkimpair::ImpairDecision;
using linkimpair::ImpairedLink;
using linkimpair::ImpairModel;
using linkimpair::ImpairRates;

namespace {

// Builds a new model on each call, so element i is the i-th decision after seeding and two runs
// can be compared index by index.
std::vector<ImpairDecision> Decide(const ImpairRates& rates, std::uint64_t seed, int n) {
  ImpairModel m(rates, seed);
  std::vector<ImpairDecision> out;
  for (int i = 0; i < n; ++i) out.push_back(m.Next());
  return out;
}

// Does not set rate_bps or queue_packets, which keep the defaults of ImpairRates; the helper Line
// sets those.
ImpairRates Rates(double loss, double dup, double reorder, int delay = 0, int jitter = 0) {
  ImpairRates r;
  r.loss = loss;
  r.dup = dup;
  r.reorder = reorder;
  r.delay_ms = delay;
  r.jitter_ms = jitter;
  return r;
}

}  // namespace

TEST(ImpairModel, SameSeedSameDecisionsOtherSeedOthers) {
  const ImpairRates r = Rates(0.2, 0.1, 0.1, 10, 5);
  EXPECT_EQ(Decide(r, 42, 2000), Decide(r, 42, 2000));
  EXPECT_NE(Decide(r, 42, 2000), Decide(r, 43, 2000));
}

TEST(ImpairModel, RatesAreMetOverManyDatagrams) {
  const int n = 100000;
  int drops = 0, dups = 0, holds = 0, forwarded = 0;
  for (const ImpairDecision& d : Decide(Rates(0.1, 0.05, 0.02), 7, n)) {
    drops += d.drop;
    // Duplicates and holds are counted among forwarded datagrams, so their shares are taken over
    // about 90,000 and not 100,000.
    if (d.drop) continue;
    ++forwarded;
    dups += d.duplicate;
    holds += d.hold;
  }
  // At 0.1 over 100,000 draws the standard deviation of the share is about 0.00095, so 0.005
  // allows some five of them. The fixed seed keeps the outcome the same from run to run.
  EXPECT_NEAR(drops / double(n), 0.10, 0.005);
  EXPECT_NEAR(dups / double(forwarded), 0.05, 0.005);
  EXPECT_NEAR(holds / double(forwarded), 0.02, 0.003);
}

TEST(ImpairModel, ExtremeRates) {
  struct Case {
    ImpairRates rates;
    bool drop, duplicate;
  };
  for (const Case& c : {Case{Rates(0, 0, 0), false, false}, Case{Rates(1, 0, 0), true, false},
                        Case{Rates(0, 1, 0), false, true}}) {
    for (const ImpairDecision& d : Decide(c.rates, 1, 500)) {
      EXPECT_EQ(d.drop, c.drop);
      EXPECT_EQ(d.duplicate, c.duplicate);
      EXPECT_FALSE(d.hold);
      EXPECT_EQ(d.delay_ms, 0);
    }
  }
}

TEST(ImpairModel, RaisingLossKeepsEarlierDropsAndOtherDecisions) {
  // Both runs share seed 9 and differ in loss alone. The checks below need the loss rate not to
  // shift the draws that later decisions use.
  const auto low = Decide(Rates(0.1, 0.3, 0, 20, 10), 9, 5000);
  const auto high = Decide(Rates(0.3, 0.3, 0, 20, 10), 9, 5000);
  int extra = 0;
  for (std::size_t i = 0; i < low.size(); ++i) {
    if (low[i].drop) {
      EXPECT_TRUE(high[i].drop) << i;
    }
    if (high[i].drop) {
      extra += !low[i].drop;
      continue;
    }
    EXPECT_EQ(low[i].duplicate, high[i].duplicate) << i;
    EXPECT_EQ(low[i].delay_ms, high[i].delay_ms) << i;
  }
  // The extra drops should be near (0.3 - 0.1) * 5000 = 1000; half of that is demanded.
  EXPECT_GT(extra, 500);
}

TEST(ImpairModel, NeverTwoHoldsWithoutAForwardedDatagramBetween) {
  bool holding = false;
  int holds = 0;
  for (const ImpairDecision& d : Decide(Rates(0.5, 0, 0.9), 3, 5000)) {
    // A dropped datagram leaves `holding` as it is, because it cannot be the successor a held one
    // waits for.
    if (d.drop) continue;
    if (holding) {
      EXPECT_FALSE(d.hold);
    }
    holding = d.hold;
    holds += d.hold;
  }
  // About 2500 of the 5000 are forwarded and at most every second of those can be held, so the
  // ceiling is near 1250. More than 1000 shows that the 0.9 still takes effect.
  EXPECT_GT(holds, 1000);
}

TEST(ImpairModel, JitterStaysWithinBoundsAndCoversThem) {
  struct Case {
    int delay, jitter, lo, hi;
  };
  // A range that reaches below zero is cut off there: 3 ms +-5 gives 0 to 8, not -2 to 8.
  for (const Case& c : {Case{50, 10, 40, 60}, Case{3, 5, 0, 8}, Case{7, 0, 7, 7}}) {
    int lo = 1 << 30, hi = -1;
    for (const ImpairDecision& d : Decide(Rates(0, 0, 0, c.delay, c.jitter), 5, 5000)) {
      lo = std::min(lo, d.delay_ms);
      hi = std::max(hi, d.delay_ms);
    }
    // Equality and not just bounds: 5000 draws over at most 21 values have to reach both ends.
    EXPECT_EQ(lo, c.lo) << c.delay << "+-" << c.jitter;
    EXPECT_EQ(hi, c.hi) << c.delay << "+-" << c.jitter;
  }
}

// ---- ImpairedLink: the decisions applied to datagrams, with the time passed in ----

namespace {

using Clock = ImpairedLink::Clock;

// The cast keeps the low eight bits, so ids repeat from 256 on. CountersAddUp sends 3000 but only
// counts them.
ImpairedLink::Datagram D(int n) {
  return {static_cast<std::uint8_t>(n)};
}

// Takes out what is due at `now` and returns the ids in release order. at(0) throws on an empty
// datagram, so none may be sent.
std::vector<int> Release(ImpairedLink& link, Clock::time_point now) {
  std::vector<ImpairedLink::Datagram> out;
  link.ReleaseDue(now, out);
  std::vector<int> ids;
  for (const auto& d : out) ids.push_back(d.at(0));
  return ids;
}

}  // namespace

TEST(ImpairedLink, OrderOfReleaseForWholeRates) {
  struct Case {
    std::string name;
    ImpairRates rates;
    std::vector<int> expected;
  };
  const std::vector<Case> cases = {
      {"clean", Rates(0, 0, 0), {0, 1, 2, 3, 4, 5}},
      {"loss", Rates(1, 0, 0), {}},
      {"dup", Rates(0, 1, 0), {0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5}},
      {"reorder", Rates(0, 0, 1), {1, 0, 3, 2, 5, 4}},
      {"reorder+dup", Rates(0, 1, 1), {1, 1, 0, 0, 3, 3, 2, 2, 5, 5, 4, 4}},
  };
  // With reorder at 1, datagram 0 is held until 1 has passed, then 2 is held until 3 has, giving 1
  // 0 3 2 5 4. Copies stay together: both of 1 leave before both of 0. All six arrive at the same
  // instant, so the 1 s hold limit plays no part.
  for (const Case& c : cases) {
    ImpairedLink link(c.rates, 1, 1s);
    const auto t0 = Clock::time_point{} + 1h;
    for (int i = 0; i < 6; ++i) link.Accept(D(i), t0);
    EXPECT_EQ(Release(link, t0), c.expected) << c.name;
    // Six is an even count, so 5 has set 4 free and no event is left pending.
    EXPECT_FALSE(link.NextEvent().has_value()) << c.name;
  }
}

TEST(ImpairedLink, CountersAddUp) {
  ImpairedLink link(Rates(0.2, 0.1, 0.1, 5, 3), 11, 50ms);
  auto t = Clock::time_point{} + 1h;
  std::size_t released = 0;
  for (int i = 0; i < 3000; ++i) {
    link.Accept(D(i), t);
    t += 1ms;
    released += Release(link, t).size();
  }
  // A second later is past the longest delay of 8 ms and the 50 ms hold limit, so nothing stays
  // inside and the sum below is complete.
  released += Release(link, t + 1s).size();
  const auto& c = link.counters;
  EXPECT_EQ(c.received, 3000u);
  // Balances only while overflow is 0, which is checked below; a copy lost there would be missing
  // from `released`.
  EXPECT_EQ(released, c.received - c.dropped + c.duplicated);
  EXPECT_GT(c.dropped, 0u);
  EXPECT_GT(c.duplicated, 0u);
  EXPECT_GT(c.reordered, 0u);
  EXPECT_GT(c.delayed, 0u);
  EXPECT_EQ(c.overflow, 0u);
}

TEST(ImpairedLink, DelayHoldsDatagramsUntilDue) {
  ImpairedLink link(Rates(0, 0, 0, 100), 1, 1s);
  const auto t0 = Clock::time_point{} + 1h;
  link.Accept(D(1), t0);
  link.Accept(D(2), t0 + 10ms);
  EXPECT_EQ(link.NextEvent(), t0 + 100ms);
  EXPECT_TRUE(Release(link, t0 + 99ms).empty());
  // The release time itself counts as due: nothing leaves at 99 ms, the first datagram leaves at
  // 100.
  EXPECT_EQ(Release(link, t0 + 100ms), std::vector<int>{1});
  EXPECT_EQ(link.NextEvent(), t0 + 110ms);
  EXPECT_EQ(Release(link, t0 + 200ms), std::vector<int>{2});
  EXPECT_EQ(link.counters.delayed, 2u);
}

TEST(ImpairedLink, HeldDatagramWithoutSuccessorLeavesAtHoldLimit) {
  ImpairedLink link(Rates(0, 0, 1), 1, 50ms);
  const auto t0 = Clock::time_point{} + 1h;
  link.Accept(D(7), t0);
  EXPECT_TRUE(Release(link, t0).empty());
  // While a datagram is held without a successor, its hold limit is the next event, so a caller
  // that sleeps until NextEvent wakes in time for it.
  EXPECT_EQ(link.NextEvent(), t0 + 50ms);
  EXPECT_TRUE(Release(link, t0 + 49ms).empty());
  EXPECT_EQ(Release(link, t0 + 50ms), std::vector<int>{7});
  // The decisions do not depend on timing: 8 is the successor 7 waited for and goes straight
  // through; 9 is held behind 10.
  link.Accept(D(8), t0 + 60ms);
  // Its own limit would be t0 + 111 ms; 10 arrives first, at 62 ms, and frees it.
  link.Accept(D(9), t0 + 61ms);
  link.Accept(D(10), t0 + 62ms);
  EXPECT_EQ(Release(link, t0 + 62ms), (std::vector<int>{8, 10, 9}));
  // The two are 7 and 9. The counter follows the hold decisions, so 7 counts although nothing
  // overtook it.
  EXPECT_EQ(link.counters.reordered, 2u);
}

TEST(ImpairedLink, FullRoomPastTheLineDropsAndCounts) {
  // Room for three datagrams of one byte.
  ImpairedLink link(Rates(0, 1, 0, 10), 1, 1s, 3 * (1 + ImpairedLink::kEntryBytes));
  const auto t0 = Clock::time_point{} + 1h;
  // Both datagrams are duplicated: 1 takes two places and the first copy of 2 the third. The
  // second copy of 2 finds no room and is the one overflow.
  link.Accept(D(1), t0);
  link.Accept(D(2), t0);
  EXPECT_EQ(link.counters.overflow, 1u);
  EXPECT_EQ(Release(link, t0 + 10ms), (std::vector<int>{1, 1, 2}));
  // The release gave the room back, so both copies of 3 fit.
  link.Accept(D(3), t0 + 10ms);
  EXPECT_EQ(Release(link, t0 + 20ms), (std::vector<int>{3, 3}));
}

// ---- The line: rate, drop-tail queue and the parts of a datagram's delay ----

namespace {

// Leaves loss, dup and reorder at their defaults; a test that wants them sets them on the result.
ImpairRates Line(std::uint64_t rate_bps, std::size_t queue, int delay = 0, int jitter = 0) {
  ImpairRates r;
  r.rate_bps = rate_bps;
  r.queue_packets = queue;
  r.delay_ms = delay;
  r.jitter_ms = jitter;
  return r;
}

// Needs at least one byte, as the id is written to d[0].
ImpairedLink::Datagram Sized(int id, std::size_t bytes) {
  ImpairedLink::Datagram d(bytes, 0);
  d[0] = static_cast<std::uint8_t>(id);
  return d;
}

// The release time of every datagram, stepping the clock 1 us at a time through `span`.
std::vector<std::pair<int, Clock::duration>> Departures(ImpairedLink& link, Clock::time_point t0,
                                                        Clock::duration span) {
  std::vector<std::pair<int, Clock::duration>> out;
  // Jumps from event to event, so the recorded times are those the link asks for. This relies on a
  // release at NextEvent moving that event on; otherwise the loop would not end.
  for (auto t = t0; t <= t0 + span;) {
    const auto next = link.NextEvent();
    if (!next || *next > t0 + span) break;
    // An event can lie before t, as when SetRates shortens a delay. The clock does not go back, so
    // the datagram is recorded at t.
    t = std::max(t, *next);
    for (int id : Release(link, t)) out.emplace_back(id, t - t0);
  }
  return out;
}

}  // namespace

TEST(ImpairedLink, SerializationTimeAtRates) {
  struct Case {
    std::size_t bytes;
    std::uint64_t rate;
    Clock::duration expected;
  };
  // The time is bits over rate: 1400 bytes are 11,200 bits, which take 1120 us at 10 Mbit/s. Rate
  // 0 means no limit and costs no time.
  for (const Case& c :
       {Case{1250, 1'000'000, 10ms}, Case{1400, 10'000'000, 1120us},
        Case{1500, 1'000'000'000, 12us}, Case{100, 0, 0ns}, Case{65535, 1000, 524280ms}}) {
    EXPECT_EQ(ImpairedLink::Serialization(c.bytes, c.rate), c.expected) << c.bytes << "@" << c.rate;
  }
}

TEST(ImpairedLink, BackToBackDatagramsLeaveAtTheRateAfterTheDelay) {
  // 1250 bytes at 1 Mbit/s take 10 ms; a burst of four leaves 10 ms apart, each after its
  // queue wait, its own serialization and the 20 ms propagation.
  ImpairedLink link(Line(1'000'000, 10, 20), 1, 1s);
  const auto t0 = Clock::time_point{} + 1h;
  for (int i = 0; i < 4; ++i) link.Accept(Sized(i, 1250), t0);
  const std::vector<std::pair<int, Clock::duration>> expected = {
      {0, 30ms}, {1, 40ms}, {2, 50ms}, {3, 60ms}};
  EXPECT_EQ(Departures(link, t0, 1s), expected);
  // The datagram being sent does not count as waiting, so a burst of four peaks at 3.
  EXPECT_EQ(link.counters.queue_peak, 3u);
  EXPECT_EQ(link.counters.queue_dropped, 0u);
}

TEST(ImpairedLink, IdleLineSendsAtOnceAndTheRateHoldsOverTime) {
  ImpairedLink link(Line(8'000'000, 1000), 1, 1s);  // 1000 bytes: 1 ms
  const auto t0 = Clock::time_point{} + 1h;
  link.Accept(Sized(1, 1000), t0);
  EXPECT_EQ(link.NextEvent(), t0 + 1ms);
  // After the line has been idle, a datagram waits for nothing but its own serialization.
  link.Accept(Sized(2, 1000), t0 + 5ms);
  EXPECT_EQ(Release(link, t0 + 6ms), (std::vector<int>{1, 2}));
  EXPECT_EQ(link.counters.queue_peak, 0u);
  // Offered at twice the rate for a second: the line carries its rate and no more.
  std::size_t bytes_out = 0;
  auto t = t0 + 10ms;
  // The last datagram arrives at 499.5 ms, when 499 sends of 1 ms are complete. Of the 1000
  // offered, one is then on the line and 500 wait.
  for (int i = 0; i < 1000; ++i, t += 500us) {
    link.Accept(Sized(3, 1000), t);
    std::vector<ImpairedLink::Datagram> out;
    link.ReleaseDue(t, out);
    for (const auto& d : out) bytes_out += d.size();
  }
  EXPECT_EQ(bytes_out, 500u * 1000u - 1000u);  // the one on the line is not out yet
  EXPECT_EQ(link.counters.queue_dropped, 0u);  // 500 waiting fit in 1000
}

TEST(ImpairedLink, FullQueueDropsTheTail) {
  struct Case {
    std::size_t queue;
    int burst;
    std::uint64_t forwarded, dropped;
  };
  // One datagram on the line and `queue` waiting; the rest of the burst is dropped.
  for (const Case& c :
       {Case{3, 10, 4, 6}, Case{50, 50, 50, 0}, Case{50, 100, 51, 49}, Case{1, 2, 2, 0}}) {
    ImpairedLink link(Line(1'000'000, c.queue), 1, 1s);
    const auto t0 = Clock::time_point{} + 1h;
    for (int i = 0; i < c.burst; ++i) link.Accept(Sized(i, 125), t0);
    const auto out = Departures(link, t0, 10s);
    EXPECT_EQ(out.size(), c.forwarded) << c.queue << "/" << c.burst;
    EXPECT_EQ(link.counters.queue_dropped, c.dropped) << c.queue << "/" << c.burst;
    // All arrive at t0, before the line can finish anything: 50 into a queue of 50 leave 49
    // waiting, 100 fill all 50 places.
    EXPECT_EQ(link.counters.queue_peak, std::min<std::uint64_t>(c.queue, c.burst - 1));
    // Dropping at the tail keeps the earliest arrivals, so the survivors are 0, 1, 2 and so on
    // without a gap.
    for (std::size_t k = 0; k < out.size(); ++k) EXPECT_EQ(out[k].first, static_cast<int>(k));
  }
}

TEST(ImpairedLink, RandomLossIsCountedApartFromQueueDrops) {
  ImpairRates r = Line(1'000'000, 5);
  r.loss = 0.5;
  ImpairedLink link(r, 3, 1s);
  const auto t0 = Clock::time_point{} + 1h;
  for (int i = 0; i < 200; ++i) link.Accept(Sized(i, 125), t0);
  const auto& c = link.counters;
  EXPECT_GT(c.dropped, 50u);
  EXPECT_EQ(c.dropped + c.queue_dropped + Departures(link, t0, 10s).size(), 200u);
  // A datagram lost at random takes no queue place. Of the others six get through, one on the line
  // and five waiting; 100 losses would leave 94 queue drops.
  EXPECT_EQ(c.queue_dropped, 200u - c.dropped - 6u);
}

TEST(ImpairedLink, JitterKeepsTheOrderUnlessReorderingIsAsked) {
  // At 0.01 only about two of 200 are held, so more than 20 inversions have to come from jitter.
  // At 0 the same jitter must leave the order alone.
  for (const double reorder : {0.0, 0.01}) {
    ImpairRates r = Line(0, 1, 20, 10);
    r.reorder = reorder;
    ImpairedLink link(r, 5, 1s);
    const auto t0 = Clock::time_point{} + 1h;
    for (int i = 0; i < 200; ++i) link.Accept(Sized(i, 100), t0 + i * 1ms);
    const auto out = Departures(link, t0, 10s);
    ASSERT_EQ(out.size(), 200u);
    int inversions = 0;
    for (std::size_t k = 0; k < out.size(); ++k) {
      inversions += k > 0 && out[k].first < out[k - 1].first;
      // Datagram i is sent at t0 + i ms, so its id is also its send time; this needs ids below
      // 256.
      const auto sent_at = std::chrono::milliseconds(out[k].first);
      EXPECT_GE(out[k].second - sent_at, 10ms);  // never earlier than delay - jitter
    }
    if (reorder == 0) {
      EXPECT_EQ(inversions, 0);
    } else {
      EXPECT_GT(inversions, 20);  // jitter of +-10 ms over 1 ms spacing mixes them
    }
  }
}

TEST(ImpairedLink, NewConditionsApplyToEveryDatagramNotYetSent) {
  struct Case {
    std::string name;
    ImpairRates before, after;
    // Each datagram's departure, from t0; the change comes at t0 + 500 ms.
    std::vector<std::pair<int, Clock::duration>> expected;
  };
  // 1000 bytes take 1 s at 8 kbit/s and 80 us at 100 Mbit/s.
  const std::vector<Case> cases = {
      {"a faster line sends the rest of the one on it, then the queue, at the new rate",
       Line(8'000, 10),
       Line(100'000'000, 10),
       {{0, 500ms + 40us}, {1, 500ms + 120us}, {2, 500ms + 200us}}},
      {"a slower line takes longer for the rest",
       Line(8'000, 10),
       Line(4'000, 10),
       {{0, 1500ms}, {1, 3500ms}, {2, 5500ms}}},
      {"no rate sends every waiting datagram at once",
       Line(8'000, 10),
       Line(0, 10),
       {{0, 500ms}, {1, 500ms}, {2, 500ms}}},
      {"a shorter delay brings those past the line forward",
       Line(0, 10, 10'000),
       Line(0, 10, 100),
       {{0, 500ms}, {1, 500ms}, {2, 500ms}}},
      {"a longer delay holds them back",
       Line(0, 10, 600),
       Line(0, 10, 2'000),
       {{0, 2s}, {1, 2s}, {2, 2s}}},
      {"rate and delay change together",
       Line(8'000, 10, 1'000),
       Line(100'000'000, 10, 0),
       {{0, 500ms + 40us}, {1, 500ms + 120us}, {2, 500ms + 200us}}},
  };
  // At 8 kbit/s datagram 0 is half sent when the change comes. Its other 500 bytes take 40 us at
  // 100 Mbit/s or 1 s at 4 kbit/s, and the next two follow at the new rate. A new delay counts
  // from when a datagram left the line, not from the change: 2 s gives t0 + 2 s, while 100 ms is
  // already over, so those leave at once.
  for (const Case& c : cases) {
    ImpairedLink link(c.before, 1, 1s);
    const auto t0 = Clock::time_point{} + 1h;
    for (int i = 0; i < 3; ++i) link.Accept(Sized(i, 1000), t0);
    // Departures includes the end of its span; stopping 1 ns short leaves whatever is due at 500
    // ms to the new conditions.
    auto out = Departures(link, t0, 500ms - 1ns);
    link.SetRates(c.after, t0 + 500ms);
    // This call measures from the change, so 500 ms is added to count from t0 again.
    for (const auto& d : Departures(link, t0 + 500ms, 10s))
      out.emplace_back(d.first, d.second + 500ms);
    EXPECT_EQ(out, c.expected) << c.name;
  }
}

TEST(ImpairedLink, AChangedJitterKeepsEachDatagramsPlaceWithinIt) {
  ImpairRates r = Line(0, 1, 1'000, 100), doubled = Line(0, 1, 2'000, 200);
  // Both need the same reorder rate, or their hold decisions could differ.
  r.reorder = doubled.reorder = 0.05;
  // Changed once all are past the line: the same departures as under the new jitter from the
  // start, since each datagram keeps its draw.
  ImpairedLink changed(r, 5, 1s), fresh(doubled, 5, 1s);
  const auto t0 = Clock::time_point{} + 1h;
  for (int i = 0; i < 50; ++i) {
    changed.Accept(Sized(i, 100), t0);
    fresh.Accept(Sized(i, 100), t0);
  }
  changed.SetRates(doubled, t0);
  const auto out = Departures(changed, t0, 10s);
  EXPECT_EQ(out, Departures(fresh, t0, 10s));
  EXPECT_EQ(out.size(), 50u);
  // The earliest departure under the new jitter is 2000 - 200 ms; the old conditions would allow
  // 900 ms.
  EXPECT_GE(out.front().second, 1800ms);
}

TEST(ImpairedLink, TheQueueHoldsItsPacketsInBytesToo) {
  struct Case {
    std::size_t bytes;
    std::uint64_t waited;  // behind the one on the line, of a burst of 10 into queue=4
  };
  // Four full-size packets' room: 6000 bytes. A datagram larger than the room still gets in
  // alone, so that a queue never refuses everything.
  for (const Case& c :
       {Case{100, 4}, Case{1500, 4}, Case{2000, 3}, Case{4000, 1}, Case{60'000, 1}}) {
    // The queue is full at 4 datagrams or 4 * 1500 = 6000 bytes, whichever comes first. Three of
    // 2000 bytes fill it exactly; a second of 4000 would make 8000.
    ImpairedLink link(Line(1'000'000, 4), 1, 1s);
    const auto t0 = Clock::time_point{} + 1h;
    for (int i = 0; i < 10; ++i) link.Accept(Sized(i, c.bytes), t0);
    EXPECT_EQ(link.counters.queue_peak, c.waited) << c.bytes;
    EXPECT_EQ(link.counters.queue_dropped, 9 - c.waited) << c.bytes;
    EXPECT_EQ(Departures(link, t0, 10s).size(), c.waited + 1) << c.bytes;
  }
}

TEST(ImpairedLink, DatagramsPastTheLineHoldBoundedBytes) {
  const std::size_t room = 1u << 20;
  // Without a rate nothing holds the sender back: the room alone bounds the delay queue.
  ImpairedLink link(Line(0, 1, 1'000), 1, 1s, room);
  EXPECT_EQ(link.FlightLimit(), room);
  const auto t0 = Clock::time_point{} + 1h;
  for (int i = 0; i < 100; ++i) link.Accept(Sized(i, 60'000), t0);
  // Each entry is charged kEntryBytes on top of its payload, so at most 17 of these fit in
  // 1,048,576 bytes.
  const std::size_t fit = room / (60'000 + ImpairedLink::kEntryBytes);
  EXPECT_EQ(link.counters.overflow, 100 - fit);
  EXPECT_LE(link.FlightBytes(), room);
  EXPECT_EQ(Departures(link, t0, 2s).size(), fit);
  EXPECT_EQ(link.FlightBytes(), 0u);
  // A line of 1 Gbit/s and a delay of 1 s puts 125 MB on its way: room for twice that.
  link.SetRates(Line(1'000'000'000, 1, 1'000), t0);
  EXPECT_EQ(link.FlightLimit(), room + 250'000'000u);
  // Without a rate the line adds nothing to the limit, and a link built without a room gets
  // kFlightBytes.
  EXPECT_EQ(ImpairedLink(Line(0, 1), 1, 1s).FlightLimit(), ImpairedLink::kFlightBytes);
}
