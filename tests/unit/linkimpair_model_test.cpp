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

std::vector<ImpairDecision> Decide(const ImpairRates& rates, std::uint64_t seed, int n) {
  ImpairModel m(rates, seed);
  std::vector<ImpairDecision> out;
  for (int i = 0; i < n; ++i) out.push_back(m.Next());
  return out;
}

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
    if (d.drop) continue;
    ++forwarded;
    dups += d.duplicate;
    holds += d.hold;
  }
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
  EXPECT_GT(extra, 500);
}

TEST(ImpairModel, NeverTwoHoldsWithoutAForwardedDatagramBetween) {
  bool holding = false;
  int holds = 0;
  for (const ImpairDecision& d : Decide(Rates(0.5, 0, 0.9), 3, 5000)) {
    if (d.drop) continue;
    if (holding) {
      EXPECT_FALSE(d.hold);
    }
    holding = d.hold;
    holds += d.hold;
  }
  EXPECT_GT(holds, 1000);
}

TEST(ImpairModel, JitterStaysWithinBoundsAndCoversThem) {
  struct Case {
    int delay, jitter, lo, hi;
  };
  for (const Case& c : {Case{50, 10, 40, 60}, Case{3, 5, 0, 8}, Case{7, 0, 7, 7}}) {
    int lo = 1 << 30, hi = -1;
    for (const ImpairDecision& d : Decide(Rates(0, 0, 0, c.delay, c.jitter), 5, 5000)) {
      lo = std::min(lo, d.delay_ms);
      hi = std::max(hi, d.delay_ms);
    }
    EXPECT_EQ(lo, c.lo) << c.delay << "+-" << c.jitter;
    EXPECT_EQ(hi, c.hi) << c.delay << "+-" << c.jitter;
  }
}

// ---- ImpairedLink: the decisions applied to datagrams, with the time passed in ----

namespace {

using Clock = ImpairedLink::Clock;

ImpairedLink::Datagram D(int n) {
  return {static_cast<std::uint8_t>(n)};
}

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
  for (const Case& c : cases) {
    ImpairedLink link(c.rates, 1, 1s, 100);
    const auto t0 = Clock::time_point{} + 1h;
    for (int i = 0; i < 6; ++i) link.Accept(D(i), t0);
    EXPECT_EQ(Release(link, t0), c.expected) << c.name;
    EXPECT_FALSE(link.NextEvent().has_value()) << c.name;
  }
}

TEST(ImpairedLink, CountersAddUp) {
  ImpairedLink link(Rates(0.2, 0.1, 0.1, 5, 3), 11, 50ms, 100000);
  auto t = Clock::time_point{} + 1h;
  std::size_t released = 0;
  for (int i = 0; i < 3000; ++i) {
    link.Accept(D(i), t);
    t += 1ms;
    released += Release(link, t).size();
  }
  released += Release(link, t + 1s).size();
  const auto& c = link.counters;
  EXPECT_EQ(c.received, 3000u);
  EXPECT_EQ(released, c.received - c.dropped + c.duplicated);
  EXPECT_GT(c.dropped, 0u);
  EXPECT_GT(c.duplicated, 0u);
  EXPECT_GT(c.reordered, 0u);
  EXPECT_GT(c.delayed, 0u);
  EXPECT_EQ(c.overflow, 0u);
}

TEST(ImpairedLink, DelayHoldsDatagramsUntilDue) {
  ImpairedLink link(Rates(0, 0, 0, 100), 1, 1s, 100);
  const auto t0 = Clock::time_point{} + 1h;
  link.Accept(D(1), t0);
  link.Accept(D(2), t0 + 10ms);
  EXPECT_EQ(link.NextEvent(), t0 + 100ms);
  EXPECT_TRUE(Release(link, t0 + 99ms).empty());
  EXPECT_EQ(Release(link, t0 + 100ms), std::vector<int>{1});
  EXPECT_EQ(link.NextEvent(), t0 + 110ms);
  EXPECT_EQ(Release(link, t0 + 200ms), std::vector<int>{2});
  EXPECT_EQ(link.counters.delayed, 2u);
}

TEST(ImpairedLink, HeldDatagramWithoutSuccessorLeavesAtHoldLimit) {
  ImpairedLink link(Rates(0, 0, 1), 1, 50ms, 100);
  const auto t0 = Clock::time_point{} + 1h;
  link.Accept(D(7), t0);
  EXPECT_TRUE(Release(link, t0).empty());
  EXPECT_EQ(link.NextEvent(), t0 + 50ms);
  EXPECT_TRUE(Release(link, t0 + 49ms).empty());
  EXPECT_EQ(Release(link, t0 + 50ms), std::vector<int>{7});
  // The decisions do not depend on timing: 8 is the successor 7 waited for and goes straight
  // through; 9 is held behind 10.
  link.Accept(D(8), t0 + 60ms);
  link.Accept(D(9), t0 + 61ms);
  link.Accept(D(10), t0 + 62ms);
  EXPECT_EQ(Release(link, t0 + 62ms), (std::vector<int>{8, 10, 9}));
  EXPECT_EQ(link.counters.reordered, 2u);
}

TEST(ImpairedLink, FullQueueDropsAndCounts) {
  ImpairedLink link(Rates(0, 1, 0, 10), 1, 1s, 3);
  const auto t0 = Clock::time_point{} + 1h;
  link.Accept(D(1), t0);
  link.Accept(D(2), t0);
  EXPECT_EQ(link.counters.overflow, 1u);
  EXPECT_EQ(Release(link, t0 + 10ms), (std::vector<int>{1, 1, 2}));
  link.Accept(D(3), t0 + 10ms);
  EXPECT_EQ(Release(link, t0 + 20ms), (std::vector<int>{3, 3}));
}
