// The network loop: posted calls, deadlines, end-of-turn work and readable sockets.
#include "util/event_loop.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

TEST(EventLoop, ACallFromAnotherThreadRunsOnTheLoopAndReturnsAfterItsTurnEnded) {
  std::vector<std::string> log;  // touched on the loop only; outlives it
  const std::unique_ptr<util::EventLoop> opened = util::EventLoop::Open().value();
  util::EventLoop& loop = *opened;
  loop.AddTurnEndHook([&] { log.push_back("end"); });
  loop.Start();
  bool onLoop = false;
  loop.Call([&] {
    onLoop = loop.InLoop();
    log.push_back("call");
    loop.Defer([&] {
      log.push_back("deferred");
      loop.Defer([&] { log.push_back("deferred by deferred work"); });  // still this turn
    });
  });
  EXPECT_TRUE(onLoop);
  EXPECT_FALSE(loop.InLoop());
  // The hook of the call's turn ran before Call returned.
  EXPECT_EQ(log,
            (std::vector<std::string>{"call", "deferred", "deferred by deferred work", "end"}));
}

// The loop is woken only while it sleeps: calls and deadlines from other threads that race its
// falling asleep must still be seen, none waiting for a later wake-up.
TEST(EventLoop, CallsAndDeadlinesFromManyThreadsAreNeverMissedWhileTheLoopFallsAsleep) {
  const std::unique_ptr<util::EventLoop> opened = util::EventLoop::Open().value();
  util::EventLoop& loop = *opened;
  loop.Start();
  constexpr int kThreads = 4;
  constexpr int kCalls = 2000;
  int ran = 0;  // on the loop
  std::atomic<int> fired{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        if (i % 100 == t) loop.After(0ms, [&] { fired++; });
        loop.Call([&] { ++ran; });
      }
    });
  }
  for (std::thread& c : callers) c.join();
  int total = 0;
  loop.Call([&] { total = ran; });
  EXPECT_EQ(total, kThreads * kCalls);
  // Each deadline was due before the call after it ran, in the same turn or an earlier one.
  EXPECT_EQ(fired.load(), kThreads * kCalls / 100);
  // A deadline set from outside while the loop sleeps with none armed wakes it by itself.
  std::promise<void> woke;
  loop.After(1ms, [&] { woke.set_value(); });
  EXPECT_EQ(woke.get_future().wait_for(5s), std::future_status::ready);
}

TEST(EventLoop, DeadlinesFireInOrderAndOnlyTheLatestResetOfATimerCounts) {
  std::promise<std::string> done;
  std::string order;  // on the loop
  const std::unique_ptr<util::EventLoop> opened = util::EventLoop::Open().value();
  util::EventLoop& loop = *opened;
  loop.Start();
  const auto now = util::Clock::now();
  loop.At(now + 60ms, [&] {
    order += "b";
    done.set_value(order);
  });
  loop.At(now + 20ms, [&] { order += "a"; });
  const auto cancelled = loop.At(now + 10ms, [&] { order += "x"; });
  EXPECT_TRUE(loop.Cancel(cancelled));
  EXPECT_FALSE(loop.Cancel(cancelled));
  auto f = done.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), "ab");

  std::atomic<int> fired{0};
  std::promise<void> first;
  util::Timer timer(loop, [&] {
    if (fired++ == 0) first.set_value();
  });
  // The replaced deadline lies well after the new one, so a slow (sanitizer) run cannot reach it
  // before the reset; had it not been cancelled it would fire within the wait below.
  timer.ResetAt(util::Clock::now() + 300ms);
  timer.ResetAt(util::Clock::now() + 20ms);
  EXPECT_EQ(first.get_future().wait_for(5s), std::future_status::ready);
  std::promise<void> later;
  loop.After(400ms, [&] { later.set_value(); });
  EXPECT_EQ(later.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(fired.load(), 1);
}

TEST(EventLoop, AReadableSocketIsHandledOnTheLoopUntilItIsDrained) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, fds), 0);
  std::promise<std::string> got;
  std::string text;  // on the loop
  const std::unique_ptr<util::EventLoop> opened = util::EventLoop::Open().value();
  util::EventLoop& loop = *opened;
  ASSERT_TRUE(loop.Watch(fds[0], [&] {
    char c;
    // One datagram per call: the loop comes back while more are queued.
    if (::recv(fds[0], &c, 1, 0) == 1) text += c;
    if (text.size() == 3) got.set_value(text);
  }));
  loop.Start();
  for (const char* c : {"x", "y", "z"}) ASSERT_EQ(::send(fds[1], c, 1, 0), 1);
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), "xyz");
  loop.Call([&] { loop.Unwatch(fds[0]); });
  loop.Stop();
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(EventLoop, WatchingWhatIsNoDescriptorIsAnErrorOfTheLoop) {
  const std::unique_ptr<util::EventLoop> loop = util::EventLoop::Open().value();
  const util::Result<void> watched = loop->Watch(-1, [] {});
  ASSERT_FALSE(watched);
  EXPECT_EQ(watched.error(), util::Error(util::LoopError::Failed, ""));
  EXPECT_EQ(watched.error().Text(), "network loop: epoll_ctl: Bad file descriptor");
}

}  // namespace

namespace {

// On a clock of its own the loop's deadlines follow that clock alone: a deadline fires in the
// first turn after the clock reached it, however much system time passed, and one that is due
// when made at a turn's end (after the turn's deadlines ran) still runs without another wake-up.
TEST(EventLoop, OnAManualClockDeadlinesFollowThatClock) {
  util::ManualTime clock(util::Clock::time_point(std::chrono::hours(1)));
  const std::unique_ptr<util::EventLoop> opened = util::EventLoop::Open(clock).value();
  util::EventLoop& loop = *opened;
  loop.Start();
  EXPECT_EQ(loop.Now(), clock.Now());
  std::atomic<int> fired{0};
  std::promise<void> chained;
  loop.After(1s, [&] {
    fired++;
    loop.Defer([&] { loop.After(0ms, [&] { chained.set_value(); }); });
  });
  loop.Call([] {});
  std::this_thread::sleep_for(20ms);  // on the system's clock: changes nothing
  loop.Call([] {});
  EXPECT_EQ(fired.load(), 0);
  clock.Advance(999ms);
  loop.Call([] {});
  EXPECT_EQ(fired.load(), 0);
  clock.Advance(1ms);
  loop.Call([] {});
  EXPECT_EQ(fired.load(), 1);
  EXPECT_EQ(chained.get_future().wait_for(10s), std::future_status::ready);
  loop.Stop();
}

}  // namespace
