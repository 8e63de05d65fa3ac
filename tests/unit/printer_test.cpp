/*
 * Tests the printer thread that takes texts from a queue and hands them to a write function. Here
 * that function blocks on a gate, so a test can keep a text unwritten for as long as it likes and
 * watch what AwaitWritten does meanwhile. The gate flag and the written texts are shared with the
 * printer thread and guarded by mtx_.
 */
#include "util/printer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// A printer whose writes wait until the test opens the gate, so that texts can be held queued.
class PrinterTest : public testing::Test {
 protected:
  void SetUp() override { task_ = printer_.Start(); }
  void TearDown() override {
    // The gate opens first: a thread still blocked in the write function could never finish, and
    // join would hang.
    Open();
    queue_.Close();
    task_.join();
  }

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

  util::Chan<std::string> queue_{util::kPrintQueueCapacity};
  std::mutex mtx_;
  std::condition_variable cv_;
  bool open_ = false;
  std::vector<std::string> written_;
  // Declared after the queue and all the members its write function uses, so they exist before it
  // does.
  util::Printer printer_{queue_, [this](std::string_view t) {
                           std::unique_lock<std::mutex> lk(mtx_);
                           // The predicate also covers a gate opened before this wait began.
                           cv_.wait(lk, [&] { return open_; });
                           written_.emplace_back(t);
                         }};
  std::thread task_;
};

TEST_F(PrinterTest, WritesQueuedTextsInOrderUnchanged) {
  Open();
  // The empty text counts as a text of its own and is written too.
  for (const char* t : {"one\n", "two\n> ", "", "three"}) queue_.Send(t);
  ASSERT_TRUE(printer_.AwaitWritten(10s));
  EXPECT_EQ(Written(), (std::vector<std::string>{"one\n", "two\n> ", "", "three"}));
}

TEST_F(PrinterTest, ReturnsAtOnceWhenNothingIsQueued) {
  const auto start = util::Clock::now();
  EXPECT_TRUE(printer_.AwaitWritten(10s));
  // Also after texts came and went.
  Open();
  queue_.Send("x");
  ASSERT_TRUE(printer_.AwaitWritten(10s));
  EXPECT_TRUE(printer_.AwaitWritten(10s));
  EXPECT_LT(util::Clock::now() - start, 5s);
}

TEST_F(PrinterTest, WaitsUntilEveryQueuedTextIsWritten) {
  queue_.Send("a");
  queue_.Send("b");
  std::vector<std::string> seen;
  bool caught_up = false;
  std::thread waiter([&] {
    caught_up = printer_.AwaitWritten(10s);
    // Copied in the waiting thread right after the wait returns, so a return that came too early
    // would show up as missing texts.
    seen = Written();
  });
  Open();
  waiter.join();
  EXPECT_TRUE(caught_up);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
}

TEST_F(PrinterTest, GivesUpAfterTheCap) {
  queue_.Send("held");
  const auto start = util::Clock::now();
  // The gate is still shut, so only the cap can end this wait, and false says that output is
  // pending.
  EXPECT_FALSE(printer_.AwaitWritten(50ms));
  const auto waited = util::Clock::now() - start;
  EXPECT_GE(waited, 50ms);
  EXPECT_LT(waited, 5s);
  EXPECT_TRUE(Written().empty());
}

}  // namespace
