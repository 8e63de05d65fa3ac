#include "tcp/isn_generator.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

using namespace std::chrono_literals;
using tcp::ISNKey;
using tcp::ISNOffset;

namespace {

struct FourTuple {
  std::uint32_t local_ip;
  std::uint16_t local_port;
  std::uint32_t remote_ip;
  std::uint16_t remote_port;
};

constexpr FourTuple kBase{0x0A000001, 1024, 0x0A000002, 80};
const tcp::ISNClock kEpochClock;  // counts from the clock's epoch

// Reads the ISN and the clock within one tick, so that ISN - M is F alone.
std::uint32_t offsetNow(const FourTuple& t) {
  for (;;) {
    const std::uint32_t before = kEpochClock.Ticks(util::Clock::now());
    const std::uint32_t isn =
        kEpochClock.ISN(util::Clock::now(), t.local_ip, t.local_port, t.remote_ip, t.remote_port);
    if (kEpochClock.Ticks(util::Clock::now()) == before) return isn - before;
  }
}

ISNKey keyOf(std::uint8_t fill) {
  ISNKey k;
  k.fill(fill);
  return k;
}

}  // namespace

TEST(ISNGenerator, SameTupleWithinOneTickGivesTheSameISN) {
  for (;;) {
    const std::uint32_t before = kEpochClock.Ticks(util::Clock::now());
    const auto a = kEpochClock.ISN(util::Clock::now(), kBase.local_ip, kBase.local_port,
                                   kBase.remote_ip, kBase.remote_port);
    const auto b = kEpochClock.ISN(util::Clock::now(), kBase.local_ip, kBase.local_port,
                                   kBase.remote_ip, kBase.remote_port);
    if (kEpochClock.Ticks(util::Clock::now()) != before)
      continue;  // a tick passed in between: try again
    EXPECT_EQ(a, b);
    return;
  }
}

TEST(ISNGenerator, EveryFieldOfTheTupleChangesTheISN) {
  // Each row differs from the base in one field, or swaps the two ends.
  const std::vector<FourTuple> tuples = {
      kBase,
      {0x0A000003, 1024, 0x0A000002, 80},
      {0x0A000001, 1025, 0x0A000002, 80},
      {0x0A000001, 1024, 0x0A000004, 80},
      {0x0A000001, 1024, 0x0A000002, 81},
      {0x0A000002, 80, 0x0A000001, 1024},
      {0x0A000001, 80, 0x0A000002, 1024},
  };
  std::set<std::uint32_t> offsets;
  for (const FourTuple& t : tuples) offsets.insert(offsetNow(t));
  EXPECT_EQ(offsets.size(), tuples.size());
}

TEST(ISNGenerator, ManyPortsSpreadOverTheWholeRange) {
  // Consecutive ephemeral ports must not give neighbouring ISNs (as a plain clock would).
  std::set<std::uint32_t> offsets;
  int high_half = 0;
  for (std::uint16_t port = 1024; port < 1024 + 256; ++port) {
    const std::uint32_t f = offsetNow({kBase.local_ip, port, kBase.remote_ip, kBase.remote_port});
    offsets.insert(f);
    high_half += f >= 0x80000000u;
  }
  EXPECT_EQ(offsets.size(), 256u);
  EXPECT_GT(high_half, 64);
  EXPECT_LT(high_half, 192);
}

TEST(ISNGenerator, TicksEveryFourMicroseconds) {
  using std::chrono::nanoseconds;
  using tcp::ISNTicks;
  EXPECT_EQ(ISNTicks(nanoseconds(3999)), 0u);
  EXPECT_EQ(ISNTicks(4us), 1u);
  EXPECT_EQ(ISNTicks(1s), 250'000u);
  // 2^32 ticks (about 4.77 hours) wrap to 0.
  EXPECT_EQ(ISNTicks(4us * (std::int64_t{1} << 32)), 0u);
  EXPECT_EQ(ISNTicks(4us * ((std::int64_t{1} << 32) + 7)), 7u);
}

TEST(ISNGenerator, AdvancesWithTheClockForAFixedTuple) {
  const std::uint32_t first = offsetNow(kBase);
  const auto t1 = std::chrono::steady_clock::now();
  const std::uint32_t isn1 = kEpochClock.ISN(util::Clock::now(), kBase.local_ip, kBase.local_port,
                                             kBase.remote_ip, kBase.remote_port);
  std::this_thread::sleep_for(20ms);
  const std::uint32_t isn2 = kEpochClock.ISN(util::Clock::now(), kBase.local_ip, kBase.local_port,
                                             kBase.remote_ip, kBase.remote_port);
  const auto t2 = std::chrono::steady_clock::now();
  // The difference is M's alone, F stays fixed: at least the 20 ms slept, at most what passed.
  EXPECT_GE(isn2 - isn1, tcp::ISNTicks(20ms));
  EXPECT_LE(isn2 - isn1, tcp::ISNTicks(t2 - t1) + 1);
  EXPECT_EQ(offsetNow(kBase), first);
}

TEST(ISNGenerator, AClockCountsFromItsStartUnderTheProcesssSecret) {
  ASSERT_TRUE(tcp::CheckISNSecret());
  const auto before = std::chrono::steady_clock::now();
  const tcp::ISNClock started(util::Clock::now());
  const std::uint32_t ticks = started.Ticks(util::Clock::now());
  EXPECT_LE(ticks, tcp::ISNTicks(std::chrono::steady_clock::now() - before) + 1);
  // F is the same under every clock of the process.
  const util::Clock::time_point now = util::Clock::now();
  EXPECT_EQ(
      started.ISN(now, kBase.local_ip, kBase.local_port, kBase.remote_ip, kBase.remote_port) -
          started.Ticks(now),
      kEpochClock.ISN(now, kBase.local_ip, kBase.local_port, kBase.remote_ip, kBase.remote_port) -
          kEpochClock.Ticks(now));
}

TEST(ISNGenerator, OffsetDependsOnTheKey) {
  const std::vector<ISNKey> keys = {keyOf(0), keyOf(1), keyOf(0xFF)};
  std::set<std::uint32_t> offsets;
  for (const ISNKey& k : keys) {
    const std::uint32_t f =
        ISNOffset(k, kBase.local_ip, kBase.local_port, kBase.remote_ip, kBase.remote_port);
    // The same key always gives the same offset.
    EXPECT_EQ(f,
              ISNOffset(k, kBase.local_ip, kBase.local_port, kBase.remote_ip, kBase.remote_port));
    offsets.insert(f);
  }
  EXPECT_EQ(offsets.size(), keys.size());
}

TEST(ISNGenerator, OffsetIsSipHashOfTheTupleInNetworkOrder) {
  // SipHash-2-4 with key 00..0f over the twelve bytes 0a000001 0400 0a000002 0050; the first
  // four bytes of the hash, read big-endian (hash worked out apart from libsodium). Pins the
  // byte layout of the tuple.
  ISNKey key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(ISNOffset(key, 0x0A000001, 1024, 0x0A000002, 80), 0xCCC48123u);
}
