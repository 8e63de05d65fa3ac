#include "util/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "util/timer.hpp"

using namespace std::chrono_literals;
using util::Chan;
using util::RecvStatus;

TEST(Channel, RendezvousSendWaitsForReceiver) {
  Chan<int> ch(0);
  std::atomic<bool> sent{false};
  std::thread t([&] {
    EXPECT_TRUE(ch.Send(7));
    sent = true;
  });
  int v = 0;
  EXPECT_EQ(ch.RecvFor(v, 5s), RecvStatus::Ok);
  EXPECT_EQ(v, 7);
  t.join();
  EXPECT_TRUE(sent);
}

TEST(Channel, RendezvousSenderBlockedUntilTaken) {
  Chan<int> ch(0);
  std::atomic<bool> sent{false};
  std::thread t([&] {
    ch.Send(1);
    sent = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(ch.Recv().value(), 1);
  t.join();
  EXPECT_TRUE(sent.load());
}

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
  int v;
  EXPECT_EQ(ch.RecvFor(v, 10ms), RecvStatus::Closed);

  Chan<int> rv(0);
  std::thread t([&] { EXPECT_FALSE(rv.Send(1)); });
  std::this_thread::sleep_for(20ms);
  rv.Close();
  t.join();
}

TEST(Channel, RecvTimesOut) {
  Chan<int> ch(0);
  int v = 0;
  const auto start = util::Clock::now();
  EXPECT_EQ(ch.RecvFor(v, 30ms), RecvStatus::Timeout);
  EXPECT_GE(util::Clock::now() - start, 30ms);
}

TEST(Channel, TrySendOnRendezvousNeedsWaitingReceiver) {
  Chan<int> ch(0);
  EXPECT_FALSE(ch.TrySend(1));  // nobody waits: dropped
  std::thread t([&] {
    int v = 0;
    EXPECT_EQ(ch.RecvFor(v, 2s), RecvStatus::Ok);
    EXPECT_EQ(v, 2);
  });
  while (!ch.TrySend(2)) std::this_thread::sleep_for(1ms);
  t.join();
}

TEST(Channel, SelectTakesWhicheverComesFirst) {
  Chan<int> a(0);
  Chan<bool> b(0);
  std::thread t([&] { b.Send(true); });
  int va = 0;
  bool vb = false;
  auto r = util::Select2(a, va, b, vb);
  EXPECT_EQ(r.index, 1);
  EXPECT_EQ(r.status, RecvStatus::Ok);
  EXPECT_TRUE(vb);
  t.join();

  r = util::Select2(a, va, b, vb, util::Clock::now() + 20ms);
  EXPECT_EQ(r.index, -1);

  a.Close();
  r = util::Select2(a, va, b, vb, util::Clock::now() + 1s);
  EXPECT_EQ(r.index, 0);
  EXPECT_EQ(r.status, RecvStatus::Closed);
}

TEST(Channel, ManySendersManyReceivers) {
  Chan<int> ch(0);
  std::atomic<long> sum{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&, i] {
      for (int k = 0; k < 500; ++k) ch.Send(i * 1000 + k);
    });
  }
  for (int i = 0; i < 2; ++i) {
    ts.emplace_back([&] {
      for (int k = 0; k < 1000; ++k) sum += ch.Recv().value();
    });
  }
  for (auto& t : ts) t.join();
  long expect = 0;
  for (int i = 0; i < 4; ++i)
    for (int k = 0; k < 500; ++k) expect += i * 1000 + k;
  EXPECT_EQ(sum.load(), expect);
}

TEST(Timer, OnlyLatestDeadlineFires) {
  std::atomic<int> fired{0};
  Chan<int> done(1);
  util::Timer timer([&] {
    fired++;
    done.TrySend(1);
  });
  // The replaced deadline lies well after the new one, so a slow (sanitizer) run cannot reach it
  // before the reset; had it not been cancelled it would fire within the wait below.
  timer.ResetAt(util::Clock::now() + 300ms);
  timer.ResetAt(util::Clock::now() + 20ms);
  int v;
  EXPECT_EQ(done.RecvFor(v, 2s), RecvStatus::Ok);
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(fired.load(), 1);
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
