#include "util/handoff.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

namespace {

// A thread empties what the other side fills, sleeping whenever nothing is there; every byte
// arrives once and in order, and a filling side stalled on full blocks learns when to go on.
TEST(Handoff, BlocksPassInOrderAndEachSideLearnsWhenToGoOn) {
  constexpr std::size_t kBlock = 64;
  constexpr unsigned kBlocks = 3;
  constexpr std::uint32_t kTotal = 100000;
  util::Handoff h(kBlock, kBlocks);
  std::atomic<bool> ended{false};
  std::vector<std::uint8_t> got;
  std::thread consumer([&] {
    for (;;) {
      h.Await([&] { return !h.Taken().empty() || ended.load(); });
      const std::span<std::uint8_t> block = h.Taken();
      if (block.empty()) return;
      got.insert(got.end(), block.begin(), block.end());
      h.Empty();
      h.TakeLoopStalled();
    }
  });
  for (std::uint32_t next = 0; next < kTotal;) {
    std::span<std::uint8_t> room = h.Room();
    if (room.empty()) {
      h.MarkLoopStalled();
      std::this_thread::yield();
      continue;
    }
    EXPECT_EQ(room.size(), kBlock);
    const std::size_t n = std::min<std::size_t>(1 + next % kBlock, kTotal - next);
    for (std::size_t i = 0; i < n; ++i) room[i] = static_cast<std::uint8_t>(next + i);
    h.Fill(n);
    next += static_cast<std::uint32_t>(n);
    h.WakeThread();
  }
  ended.store(true);
  h.WakeThread();
  consumer.join();
  ASSERT_EQ(got.size(), kTotal);
  for (std::uint32_t i = 0; i < kTotal; ++i) ASSERT_EQ(got[i], static_cast<std::uint8_t>(i));
  EXPECT_TRUE(h.AllEmptied());
  EXPECT_EQ(h.HandedOver(), 0u);
  // The mark is taken once.
  h.MarkLoopStalled();
  EXPECT_TRUE(h.TakeLoopStalled());
  EXPECT_FALSE(h.TakeLoopStalled());
}

}  // namespace
