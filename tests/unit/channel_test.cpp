/*
 * Exercises a bounded channel through its waiting calls, its calls that return at once and its
 * arrival hook. Each test builds its own channel, so no state passes between them. Outside the
 * threads, Send is called only where a slot is free or the channel is closed, and Recv only where
 * a value is due or the channel is closed, so the main thread does not hang.
 */
#include "util/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

using namespace std::chrono_literals;
using util::Chan;

TEST(Channel, BufferedKeepsOrderAndBlocksWhenFull) {
  Chan<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));
  EXPECT_EQ(ch.Len(), 2u);
  EXPECT_EQ(ch.Recv().value(), 1);
  EXPECT_EQ(ch.Recv().value(), 2);
}

TEST(Channel, CloseDrainsThenReportsClosedAndFailsSenders) {
  Chan<int> ch(4);
  ch.Send(5);
  ch.Close();
  EXPECT_FALSE(ch.Send(6));
  EXPECT_EQ(ch.Recv().value(), 5);
  EXPECT_FALSE(ch.Recv().has_value());

  // A sender blocked on a full channel fails when it is closed.
  Chan<int> full(1);
  full.Send(1);
  // Close may run before or after this thread reaches Send. Both orders give false, because the
  // value 1 holds the only slot throughout.
  std::thread t([&] { EXPECT_FALSE(full.Send(2)); });
  full.Close();
  t.join();
}

TEST(Channel, ManySendersManyReceivers) {
  Chan<int> ch(1);
  std::atomic<long> sum{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&, i] {
      for (int k = 0; k < 500; ++k) ch.Send(i * 1000 + k);
    });
  }
  for (int i = 0; i < 2; ++i) {
    ts.emplace_back([&] {
      // The counts must balance: 4 * 500 values go in and 2 * 1000 come out, so the loops end
      // without a Close.
      for (int k = 0; k < 1000; ++k) sum += ch.Recv().value();
    });
  }
  for (auto& t : ts) t.join();
  long expect = 0;
  for (int i = 0; i < 4; ++i)
    for (int k = 0; k < 500; ++k) expect += i * 1000 + k;
  EXPECT_EQ(sum.load(), expect);
}

TEST(Channel, PushNeverWaitsEvenWhenFull) {
  Chan<int> ch(1);
  ch.Send(1);
  EXPECT_FALSE(ch.TrySend(2));
  EXPECT_TRUE(ch.Push(2));
  EXPECT_TRUE(ch.Push(3));
  // Push went past the capacity of 1: one value from Send and two from Push are queued.
  EXPECT_EQ(ch.Len(), 3u);
  for (int want : {1, 2, 3}) EXPECT_EQ(ch.Recv().value(), want);
  ch.Close();
  EXPECT_FALSE(ch.Push(4));
}

TEST(Channel, AcceptedCountsEveryValuePutInWhetherTakenOrNot) {
  Chan<int> ch(2);
  EXPECT_EQ(ch.Accepted(), 0u);
  ch.Send(1);
  ch.Send(2);
  EXPECT_FALSE(ch.TrySend(3));  // full: not accepted
  EXPECT_EQ(ch.Accepted(), 2u);
  ch.Recv();
  EXPECT_EQ(ch.Accepted(), 2u);
  ch.Send(4);
  ch.Recv();
  ch.Recv();
  EXPECT_EQ(ch.Accepted(), 3u);
  ch.Close();
  EXPECT_FALSE(ch.Send(5));
  EXPECT_EQ(ch.Accepted(), 3u);
}

TEST(Channel, ArrivalsWakeAServerThatTakesWithoutWaiting) {
  Chan<int> ch(2);
  int wakes = 0;
  ch.OnArrival([&] {
    ++wakes;
    // Called outside the channel's lock: the server may take at once.
    EXPECT_EQ(ch.Len(), 1u);
  });
  EXPECT_FALSE(ch.TryRecv().has_value());
  ch.Send(1);
  EXPECT_EQ(ch.TryRecv().value(), 1);
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_EQ(ch.TryRecv().value(), 2);
  EXPECT_TRUE(ch.Push(3));
  EXPECT_EQ(ch.TryRecv().value(), 3);
  EXPECT_EQ(wakes, 3);

  // Values that do not enter wake nobody.
  ch.OnArrival([&] { ++wakes; });
  ch.Send(4);
  ch.Send(5);
  EXPECT_FALSE(ch.TrySend(6));
  ch.Close();
  EXPECT_FALSE(ch.Push(7));
  // Three wakes from the first hook plus one each for 4 and 5. The new hook replaced the old one,
  // which would have seen a Len of 2 at the second Send.
  EXPECT_EQ(wakes, 5);
  for (int want : {4, 5}) EXPECT_EQ(ch.TryRecv().value(), want);
  EXPECT_FALSE(ch.TryRecv().has_value());
  EXPECT_EQ(ch.Accepted(), 5u);
}

TEST(Channel, TakingWithoutWaitingLetsABlockedSenderIn) {
  Chan<int> ch(1);
  ch.Send(1);
  std::thread sender([&] { EXPECT_TRUE(ch.Send(2)); });
  EXPECT_EQ(ch.TryRecv().value(), 1);
  // If the sender was already waiting, TryRecv has to wake it, or this join would hang.
  sender.join();
  EXPECT_EQ(ch.Recv().value(), 2);
}
