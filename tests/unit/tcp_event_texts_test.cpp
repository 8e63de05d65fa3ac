// What the shell shows for the events connections report: texts on the print queue (prompts
// included), warnings on the log, and nothing for the events only the calls and listeners use.
#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "shell/event_texts.hpp"

namespace {

using tcp::Event;
using tcp::EventKind;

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
    tcp::NodeInfo node(nullptr);
    LogCapture log;
    shell::ReportEvent(node, k.event);
    if (k.printed) {
      ASSERT_EQ(node.PrintChan.Len(), 1u);
      EXPECT_EQ(node.PrintChan.Recv().value(), k.printed);
    } else {
      EXPECT_EQ(node.PrintChan.Len(), 0u);
    }
    if (k.logged) {
      EXPECT_NE(log.Text().find(k.logged), std::string::npos) << log.Text();
    } else {
      EXPECT_EQ(log.Text(), "");
    }
  }
}

TEST(TcpEventTexts, ReportingNeverWaitsOnAFullPrintQueue) {
  tcp::NodeInfo node(nullptr);
  while (node.PrintChan.TrySend("x")) {
  }
  shell::ReportEvent(node, {EventKind::Closed});  // would block forever if it waited
  EXPECT_EQ(node.PrintChan.Len(), node.PrintChan.Capacity() + 1);
}

}  // namespace
