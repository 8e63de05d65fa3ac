// The sender's give-up rule on a fake clock: the timer expires at r, 3r and 6r after the peer
// was last heard, each time resending the oldest segment, and the fourth expiry, at 10r, closes
// the connection. Anything heard from the peer starts the count again. The lossy-link
// functional tests lean on this rule: a transfer starts again only after three resends in a row
// went unanswered.
#include "tcp_machine_fixture.hpp"

namespace machinetest {
namespace {

using std::chrono::milliseconds;

constexpr std::uint32_t kFirst = 1000;  // our first data byte
constexpr std::uint32_t kPeer = 5000;   // the peer's next byte
constexpr milliseconds kStep(1);

const std::string kGaveUp = "MAX RETRANSMISSION COUNT REACHED, STOPPING SENDER\n";

// What a clock advancing by kStep from `from` to `to` made the connection do: the times of
// the segments it sent (relative to `from`) and when it gave up.
struct Scan {
  std::vector<milliseconds> Sends;
  std::optional<milliseconds> GaveUp;
};

Scan Advance(Endpoint& e, Time from, Time to) {
  Scan s;
  for (Time now = from + kStep; now <= to && !s.GaveUp; now += kStep) {
    e.Tick(now);
    const auto at = std::chrono::duration_cast<milliseconds>(now - from);
    for (const Wire& w : e.SentWires()) {
      // The oldest segment, acknowledging whatever the peer sent by then.
      EXPECT_EQ(w.Seq, kFirst) << "at " << at.count() << " ms";
      EXPECT_EQ(w.Len, 100u) << "at " << at.count() << " ms";
      s.Sends.push_back(at);
    }
    for (const std::string& text : e.Texts()) {
      EXPECT_EQ(text, kGaveUp);
      s.GaveUp = at;
    }
  }
  return s;
}

// An established connection whose smoothed round trip is `rtt` (none: no sample yet), with 100
// bytes in flight since `sent`, the peer heard last at `sent`.
Endpoint InFlight(std::optional<milliseconds> rtt, Time* sent) {
  Endpoint e = Make(SocketState::Established, rtt ? kFirst - 100 : kFirst, kPeer);
  Time now = t0;
  if (rtt) {
    // One exchange, answered before its timeout, gives the first sample, taken as it is.
    e.Write(100, now);
    e.Sent();
    now += *rtt;
    e.Arrive(Seg(wire::kAck, kPeer, kFirst), now);
  }
  e.Write(100, now);
  EXPECT_EQ(e.SentWires(), (std::vector<Wire>{{wire::kAck, kFirst, kPeer, 100}}));
  *sent = now;
  return e;
}

TEST(TcpGiveUp, ThreeResendsAtR3R6RThenClosedAt10R) {
  struct Case {
    const char* name;
    std::optional<milliseconds> rtt;
    milliseconds r;  // the timeout: 1.3 times the smoothed round trip, at least 100 ms
  };
  const Case cases[] = {
      {"no sample yet (1 s)", std::nullopt, milliseconds(1300)},
      {"20 ms round trip", milliseconds(20), milliseconds(100)},
      {"200 ms round trip", milliseconds(200), milliseconds(260)},
      {"900 ms round trip", milliseconds(900), milliseconds(1170)},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Time sent;
    Endpoint e = InFlight(k.rtt, &sent);
    const Scan s = Advance(e, sent, sent + 11 * k.r);
    EXPECT_EQ(s.Sends, (std::vector<milliseconds>{k.r, 3 * k.r, 6 * k.r}));
    EXPECT_EQ(s.GaveUp, 10 * k.r);
    EXPECT_EQ(e.State(), SocketState::Closed);
    EXPECT_EQ(e.Events(), std::vector<Event>{});  // the texts took them all
    // Closed for good: no later expiry sends anything.
    EXPECT_TRUE(Advance(e, sent + 10 * k.r, sent + 30 * k.r).Sends.empty());
  }
}

TEST(TcpGiveUp, AnythingHeardFromThePeerStartsTheCountAgain) {
  // Heard just before the fourth expiry would close the connection: an acknowledgement of
  // nothing new, a window update, or data. Each time the schedule starts again from it.
  const milliseconds r(1300);
  struct Case {
    const char* name;
    wire::TcpPacket segment;
  };
  const Case cases[] = {
      {"duplicate acknowledgement", Seg(wire::kAck, kPeer, kFirst)},
      {"window update", Seg(wire::kAck, kPeer, kFirst, 30000)},
      {"data", Data(kPeer, kFirst, 10)},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Time sent;
    Endpoint e = InFlight(std::nullopt, &sent);
    const Time heard = sent + 10 * r - kStep;
    EXPECT_EQ(Advance(e, sent, heard - kStep).Sends.size(), 3u);
    e.Arrive(k.segment, heard);
    e.Sent();  // an acknowledgement of the data, if any
    e.Events();
    const Scan s = Advance(e, heard, heard + 11 * r);
    EXPECT_EQ(s.Sends, (std::vector<milliseconds>{r, 3 * r, 6 * r}));
    EXPECT_EQ(s.GaveUp, 10 * r);
  }
}

TEST(TcpGiveUp, LossesSpreadOverATransferNeverAddUpToAGiveUp) {
  // Every segment of a transfer is lost twice and gets through the third time: the sender
  // needs two resends for each, never a third in a row, so it keeps going to the end.
  Time sent;
  Endpoint e = InFlight(std::nullopt, &sent);
  std::uint32_t next = kFirst;
  Time now = sent;
  for (int segment = 0; segment < 20; ++segment) {
    SCOPED_TRACE(segment);
    int resends = 0;
    while (resends < 2) {
      now += kStep;
      e.Tick(now);
      const std::vector<Wire> wires = e.SentWires();
      if (wires.empty()) continue;
      EXPECT_EQ(wires, (std::vector<Wire>{{wire::kAck, next, kPeer, 100}}));
      ++resends;
    }
    EXPECT_TRUE(e.Texts().empty());
    next += 100;
    e.Arrive(Seg(wire::kAck, kPeer, next), now);
    EXPECT_TRUE(e.SentWires().empty());
    e.Write(100, now);
    EXPECT_EQ(e.SentWires(), (std::vector<Wire>{{wire::kAck, next, kPeer, 100}}));
  }
  EXPECT_EQ(e.State(), SocketState::Established);
}

}  // namespace
}  // namespace machinetest
