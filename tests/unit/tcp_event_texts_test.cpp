// What the shell shows for the events connections report: texts on the print queue (prompts
// included), warnings on the log, and nothing for the events only the calls and listeners use.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "log_capture.hpp"
#include "shell/event_texts.hpp"

namespace {

using tcp::Event;
using tcp::EventKind;

// The third value of an event selects the form with an added prompt or, for a handshake retry, the
// one with the number inside the message. That message ends in a newline which the log shows
// escaped, so the expected text holds a backslash and an n.
TEST(TcpEventTexts, EachEventShowsItsTextOrWarning) {
  struct Case {
    Event event;
    const char* printed;  // nullptr: nothing printed
    const char* logged;   // nullptr: nothing logged
  };
  const Case cases[] = {
      {{EventKind::FinRetry, 2, false}, "trying attempt: 2\n", nullptr},
      {{EventKind::FinRetry, 0, true}, "> trying attempt: 0\n>", nullptr},
      {{EventKind::CloseGaveUp, 3, false},
       "v_shutdown() exceeded retransmission attempts\n> ",
       nullptr},
      {{EventKind::CloseGaveUp, 3, true},
       "> v_shutdown() exceeded retransmission attempts\n> ",
       nullptr},
      {{EventKind::Closed}, "v_shutdown() returned 0\n> ", nullptr},
      {{EventKind::SenderGaveUp}, "MAX RETRANSMISSION COUNT REACHED, STOPPING SENDER\n", nullptr},
      {{EventKind::HandshakeRetry, 1, false}, nullptr, "msg=\"VConnect retry attempt\" count=1"},
      {{EventKind::HandshakeRetry, 2, true}, nullptr, "msg=\"VConnect retry attempt: 2\\n\""},
      {{EventKind::FinWait2TimedOut}, nullptr, "msg=\"FIN_WAIT_2 timed out; connection closed\""},
      {{EventKind::Opened}, nullptr, nullptr},
      {{EventKind::Refused}, nullptr, nullptr},
      {{EventKind::OpeningReset}, nullptr, nullptr},
      {{EventKind::OpeningFailed}, nullptr, nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(static_cast<int>(k.event.Kind));
    std::vector<std::string> printed;
    // The printer is not started in this test, and the checks read the list right after the
    // report, so the text must have reached this callback by then.
    util::Output out([&](std::string_view t) {
      printed.emplace_back(t);
      return true;
    });
    // Created anew for each case and before the report, so that one case's warning cannot satisfy
    // the next.
    LogCapture log;
    shell::ReportEvent(out, k.event);
    if (k.printed) {
      // Comparing the whole list also requires the text, prompts included, to arrive in a single
      // piece.
      EXPECT_EQ(printed, std::vector<std::string>{k.printed});
    } else {
      EXPECT_TRUE(printed.empty());
    }
    if (k.logged) {
      // A partial match is enough, since a log line may hold more than the message.
      EXPECT_NE(log.Text().find(k.logged), std::string::npos) << log.Text();
    } else {
      EXPECT_EQ(log.Text(), "");
    }
  }
}

TEST(TcpEventTexts, ReportingNeverWaitsOnTheTerminal) {
  std::mutex mtx;
  std::condition_variable cv;
  // Guarded by mtx. Like the list below, it is declared before the output whose callback refers to
  // it, so it is destroyed after it.
  bool open = false;
  std::vector<std::string> printed;
  util::Output out([&](std::string_view t) {
    std::unique_lock<std::mutex> lk(mtx);
    cv.wait(lk, [&] { return open; });
    printed.emplace_back(t);
    return true;
  });
  out.Start();
  out.Queue("x");                                // holds the printer at the closed gate
  shell::ReportEvent(out, {EventKind::Closed});  // would block forever if it waited
  {
    std::lock_guard<std::mutex> g(mtx);
    open = true;
  }
  cv.notify_all();
  // Waiting for the queue to drain comes before reading the list, which the printer fills from its
  // own thread. The limit turns a stuck printer into a failure here.
  ASSERT_TRUE(out.AwaitWritten(std::chrono::seconds(10)));
  // The event's text follows "x", so reports keep their place in the queue.
  EXPECT_EQ(printed, (std::vector<std::string>{"x", "v_shutdown() returned 0\n> "}));
}

}  // namespace
