#include "util/output.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// An output whose writes wait until the test opens the gate, so that texts can be held queued.
// The test's own task is the shell's.
class OutputTest : public testing::Test {
 protected:
  void SetUp() override { out_.Start(); }
  void TearDown() override { Open(); }

  void Open() {
    {
      std::lock_guard<std::mutex> g(mtx_);
      open_ = true;
    }
    cv_.notify_all();
  }
  std::vector<std::string> Written() {
    std::lock_guard<std::mutex> g(mtx_);
    return written_;
  }

  std::mutex mtx_;
  std::condition_variable cv_;
  bool open_ = false;
  std::vector<std::string> written_;
  util::Output out_{[this](std::string_view t) {
    std::unique_lock<std::mutex> lk(mtx_);
    cv_.wait(lk, [&] { return open_; });
    written_.emplace_back(t);
    return true;
  }};
};

TEST_F(OutputTest, WritesQueuedTextsInOrderUnchanged) {
  Open();
  for (const char* t : {"one\n", "two\n> ", "", "three"}) out_.Queue(t);
  ASSERT_TRUE(out_.AwaitWritten(10s));
  EXPECT_EQ(Written(), (std::vector<std::string>{"one\n", "two\n> ", "", "three"}));
}

TEST_F(OutputTest, ReturnsAtOnceWhenNothingIsQueued) {
  const auto start = util::Clock::now();
  EXPECT_TRUE(out_.AwaitWritten(10s));
  // Also after texts came and went.
  Open();
  out_.Queue("x");
  ASSERT_TRUE(out_.AwaitWritten(10s));
  EXPECT_TRUE(out_.AwaitWritten(10s));
  EXPECT_LT(util::Clock::now() - start, 5s);
}

TEST_F(OutputTest, WaitsUntilEveryQueuedTextIsWritten) {
  out_.Queue("a");
  out_.Queue("b");
  std::vector<std::string> seen;
  bool caught_up = false;
  std::thread waiter([&] {
    caught_up = out_.AwaitWritten(10s);
    seen = Written();
  });
  Open();
  waiter.join();
  EXPECT_TRUE(caught_up);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
}

TEST_F(OutputTest, GivesUpAfterTheCap) {
  out_.Queue("held");
  const auto start = util::Clock::now();
  EXPECT_FALSE(out_.AwaitWritten(50ms));
  const auto waited = util::Clock::now() - start;
  EXPECT_GE(waited, 50ms);
  EXPECT_LT(waited, 5s);
  EXPECT_TRUE(Written().empty());
}

// The shell's direct text is written before Print returns and after what was queued before it;
// another task's direct text is queued and the task goes on.
TEST_F(OutputTest, OnlyTheShellWaitsForItsDirectText) {
  out_.Queue("queued\n");
  std::thread other([&] { out_.Print("other\n"); });
  other.join();  // would hang here if another task waited on the closed gate
  std::thread opener([&] {
    std::this_thread::sleep_for(20ms);
    Open();
  });
  out_.Print("shell\n");
  EXPECT_EQ(Written(), (std::vector<std::string>{"queued\n", "other\n", "shell\n"}));
  opener.join();
}

}  // namespace
