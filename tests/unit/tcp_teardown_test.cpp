// Closing: the exchanges between two connections of this system and with standard peers, the
// FIN's resends and give-up, TIME_WAIT, FIN_WAIT_2 and the drain before the FIN.
#include <string>

#include "tcp_machine_fixture.hpp"
#include "util/text.hpp"

namespace machinetest {
namespace {

using tcp::kShutdownBoth;
using tcp::kShutdownRead;
using tcp::kShutdownWrite;
using tcp::NextDeadline;

constexpr std::uint32_t kA = 1001;  // A's next byte
constexpr std::uint32_t kB = 5001;  // B's next byte
const std::string kReturned = "v_shutdown() returned 0\n> ";
using Texts = std::vector<std::string>;

using Wires = std::vector<Wire>;

TEST(TcpTeardown, FourSegmentCloseBetweenTwoConnections) {
  Pair p = MakePair(kA, kB);
  p.A.Shutdown(kShutdownWrite, t0);
  EXPECT_EQ(p.A.State(), SocketState::FinWait1);
  EXPECT_EQ(Carry(p.A, p.B, t0), (Wires{{wire::kFinAck, kA, kB}}));
  EXPECT_EQ(p.B.State(), SocketState::CloseWait);
  EXPECT_EQ(Carry(p.B, p.A, t0), (Wires{{wire::kAck, kB, kA + 1}}));
  EXPECT_EQ(p.A.State(), SocketState::FinWait2);
  EXPECT_EQ(NextDeadline(*p.A), std::nullopt);

  p.B.Shutdown(kShutdownWrite, t0 + 1s);
  EXPECT_EQ(p.B.State(), SocketState::LastAck);
  EXPECT_EQ(Carry(p.B, p.A, t0 + 1s), (Wires{{wire::kFinAck, kB, kA}}));
  EXPECT_EQ(p.A.State(), SocketState::TimeWait);
  EXPECT_EQ(Carry(p.A, p.B, t0 + 1s), (Wires{{wire::kAck, kA, kB + 1}}));
  EXPECT_EQ(p.B.State(), SocketState::Closed);
  EXPECT_EQ(p.B.Texts(), Texts{kReturned});

  // Neither end takes the FIN for a byte of data.
  for (Endpoint* e : {&p.A, &p.B}) {
    EXPECT_EQ((*e)->UnreadBytes(), 0u);
    EXPECT_TRUE((*e)->InputEnded());
  }
  EXPECT_TRUE(p.A.Texts().empty());
  EXPECT_EQ(NextDeadline(*p.A), t0 + 11s);
  p.A.Tick(t0 + 11s - 1ns);
  EXPECT_EQ(p.A.State(), SocketState::TimeWait);
  p.A.Tick(t0 + 11s);
  EXPECT_EQ(p.A.State(), SocketState::Closed);
  EXPECT_EQ(p.A.Texts(), Texts{kReturned});
  EXPECT_TRUE(p.A.Sent().empty());
}

TEST(TcpTeardown, LostFinalAckIsRepeatedFromTimeWait) {
  Pair p = MakePair(kA, kB);
  p.A.Shutdown(kShutdownWrite, t0);
  Carry(p.A, p.B, t0);
  Carry(p.B, p.A, t0);
  p.B.Shutdown(kShutdownWrite, t0);
  Carry(p.B, p.A, t0);
  EXPECT_EQ(p.A.SentWires(), (Wires{{wire::kAck, kA, kB + 1}}));  // lost
  p.B.Tick(t0 + 2s);
  EXPECT_EQ(p.B.Texts(), (Texts{"> trying attempt: 0\n>"}));
  EXPECT_EQ(Carry(p.B, p.A, t0 + 2s), (Wires{{wire::kFinAck, kB, kA}}));
  EXPECT_EQ(Carry(p.A, p.B, t0 + 2s), (Wires{{wire::kAck, kA, kB + 1}}));
  EXPECT_EQ(p.B.State(), SocketState::Closed);
  EXPECT_EQ(NextDeadline(*p.A), t0 + 12s);  // the wait starts over
}

TEST(TcpTeardown, FinIsResentAt2And6And12SecondsAndGivenUpAt20) {
  struct Case {
    const char* name;
    bool passive;
    const char* trying;
    const char* gave_up;
  };
  const Case cases[] = {
      {"active", false, "trying attempt: %d\n",
       "v_shutdown() exceeded retransmission attempts\n> "},
      {"passive", true, "> trying attempt: %d\n>",
       "> v_shutdown() exceeded retransmission attempts\n> "},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Endpoint e = Make(SocketState::Established, kA, kB);
    if (k.passive) {
      e.Arrive(Seg(wire::kFinAck, kB, kA), t0);
      e.Sent();
    }
    e.Shutdown(kShutdownWrite, t0);
    EXPECT_EQ(e.State(), k.passive ? SocketState::LastAck : SocketState::FinWait1);
    auto fin = e.Sent();
    ASSERT_EQ(fin.size(), 1u);
    EXPECT_EQ(WireOf(fin[0]), (Wire{wire::kFinAck, kA, kB}));
    const std::chrono::seconds at[] = {2s, 6s, 12s, 20s};
    for (int attempt = 0; attempt < 4; ++attempt) {
      SCOPED_TRACE(attempt);
      EXPECT_EQ(NextDeadline(*e), t0 + at[attempt]);
      e.Tick(t0 + at[attempt] - 1ns);
      EXPECT_TRUE(e.Sent().empty());
      e.Tick(t0 + at[attempt]);
      Texts want{util::Sprintf(k.trying, attempt)};
      if (attempt == 3) want.push_back(k.gave_up);
      EXPECT_EQ(e.Texts(), want);
      EXPECT_EQ(e.SentWires(), attempt < 3 ? Wires{WireOf(fin[0])} : Wires{});
    }
    EXPECT_EQ(e.State(), SocketState::Closed);
    EXPECT_EQ(NextDeadline(*e), std::nullopt);
  }
}

TEST(TcpTeardown, SimultaneousCloseGoesThroughClosingToTimeWait) {
  Pair p = MakePair(kA, kB);
  p.A.Shutdown(kShutdownWrite, t0);
  p.B.Shutdown(kShutdownWrite, t0);
  const auto from_a = p.A.Sent(), from_b = p.B.Sent();
  EXPECT_EQ(WiresOf(from_a), (Wires{{wire::kFinAck, kA, kB}}));
  EXPECT_EQ(WiresOf(from_b), (Wires{{wire::kFinAck, kB, kA}}));
  // The FINs cross: each end answers the other's, after its own FIN, and is CLOSING.
  for (const auto& s : from_a) p.B.Arrive(s, t0);
  for (const auto& s : from_b) p.A.Arrive(s, t0);
  EXPECT_EQ(p.A.State(), SocketState::Closing);
  EXPECT_EQ(p.B.State(), SocketState::Closing);
  EXPECT_EQ(Carry(p.A, p.B, t0), (Wires{{wire::kAck, kA + 1, kB + 1}}));
  EXPECT_EQ(Carry(p.B, p.A, t0), (Wires{{wire::kAck, kB + 1, kA + 1}}));
  EXPECT_EQ(p.A.State(), SocketState::TimeWait);
  EXPECT_EQ(p.B.State(), SocketState::TimeWait);
  EXPECT_TRUE(p.A.Sent().empty());
  EXPECT_TRUE(p.B.Sent().empty());
  for (Endpoint* e : {&p.A, &p.B}) {
    e->Tick(t0 + 10s);
    EXPECT_EQ(e->State(), SocketState::Closed);
    EXPECT_EQ(e->Texts(), Texts{kReturned});
  }
}

// A standard peer counts our FIN as a sequence number and acknowledges it as such.
TEST(TcpTeardown, StandardPeerFinAckingOurFinGoesStraightToTimeWait) {
  Endpoint e = Make(SocketState::Established, kA, kB);
  e.Shutdown(kShutdownWrite, t0);
  e.Sent();
  e.Arrive(Seg(wire::kFinAck, kB, kA + 1), t0 + 1ms);
  EXPECT_EQ(e.State(), SocketState::TimeWait);
  EXPECT_EQ(e.SentWires(), (Wires{{wire::kAck, kA + 1, kB + 1}}));
  EXPECT_EQ(NextDeadline(*e), t0 + 1ms + 10s);
}

TEST(TcpTeardown, WhatAcknowledgesOurFin) {
  struct Case {
    const char* name;
    bool passive;  // our FIN answers the peer's (LAST_ACK), or opens the close (FIN_WAIT_1)
    wire::TcpPacket seg;
    SocketState want;
  };
  const Case cases[] = {
      {"FIN_WAIT_1: ACK of the FIN's number plus one", false, Seg(wire::kAck, kB, kA + 1),
       SocketState::FinWait2},
      {"FIN_WAIT_1: a late ACK at the FIN's number is not", false, Seg(wire::kAck, kB, kA),
       SocketState::FinWait1},
      {"LAST_ACK: ours acknowledged by number", true, Seg(wire::kAck, kB, kA + 1),
       SocketState::Closed},
      {"LAST_ACK: a standard peer's final ACK (sequence FIN + 1)", true,
       Seg(wire::kAck, kB + 1, kA + 1), SocketState::Closed},
      {"LAST_ACK: a pure ACK at the peer's FIN number", true, Seg(wire::kAck, kB, kA),
       SocketState::Closed},
      {"LAST_ACK: an old ACK past that sequence number is not", true, Seg(wire::kAck, kB + 1, kA),
       SocketState::LastAck},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Endpoint e = Make(SocketState::Established, kA, kB);
    if (k.passive) e.Arrive(Seg(wire::kFinAck, kB, kA), t0);
    e.Shutdown(kShutdownWrite, t0);
    e.Sent();
    e.Texts();
    e.Arrive(k.seg, t0 + 1ms);
    EXPECT_EQ(e.State(), k.want);
    EXPECT_TRUE(e.Sent().empty());
    EXPECT_EQ(e.Texts(), k.want == SocketState::Closed ? Texts{kReturned} : Texts{});
  }
}

TEST(TcpTeardown, FinWait2EndsAMinuteAfterAFullCloseOnly) {
  struct Case {
    const char* name;
    int first;        // shutdown direction before the FIN is acknowledged
    bool read_later;  // a read shutdown in FIN_WAIT_2, 5 s after it was reached
    std::optional<Time> end;
  };
  const Case cases[] = {
      {"both directions", kShutdownBoth, false, t0 + 1s + 60s},
      {"write only", kShutdownWrite, false, std::nullopt},
      {"write, then read", kShutdownWrite, true, t0 + 6s + 60s},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Endpoint e = Make(SocketState::Established, kA, kB);
    e.Shutdown(k.first, t0);
    e.Arrive(Seg(wire::kAck, kB, kA + 1), t0 + 1s);
    ASSERT_EQ(e.State(), SocketState::FinWait2);
    if (k.read_later) e.Shutdown(kShutdownRead, t0 + 6s);
    EXPECT_EQ(NextDeadline(*e), k.end);
    e.Events();
    if (k.end) {
      e.Tick(*k.end - 1ns);
      EXPECT_EQ(e.State(), SocketState::FinWait2);
      e.Tick(*k.end);
      EXPECT_EQ(e.State(), SocketState::Closed);
      EXPECT_EQ(e.Events(), (std::vector<Event>{{EventKind::FinWait2TimedOut}}));
    } else {
      e.Tick(t0 + 3600s);
      EXPECT_EQ(e.State(), SocketState::FinWait2);
    }
  }
}

TEST(TcpTeardown, FinWaitsUntilEverythingWrittenIsAcknowledged) {
  Endpoint e = Make(SocketState::Established, kA, kB);
  e.Write(100, t0);
  EXPECT_EQ(e.SentWires(), (Wires{{wire::kAck, kA, kB, 100}}));
  e.Shutdown(kShutdownWrite, t0);
  EXPECT_TRUE(e.Sent().empty());
  EXPECT_EQ(e.State(), SocketState::Established);
  e.Arrive(Seg(wire::kAck, kB, kA + 50), t0 + 1ms);
  EXPECT_TRUE(e.Sent().empty());
  e.Arrive(Seg(wire::kAck, kB, kA + 100), t0 + 2ms);
  EXPECT_EQ(e.SentWires(), (Wires{{wire::kFinAck, kA + 100, kB}}));
  EXPECT_EQ(e.State(), SocketState::FinWait1);
  EXPECT_EQ(NextDeadline(*e), t0 + 2ms + 2s);

  // The peer's half stays open: its data is still taken and acknowledged in FIN_WAIT_2.
  e.Arrive(Seg(wire::kAck, kB, kA + 101), t0 + 3ms);
  EXPECT_EQ(e.State(), SocketState::FinWait2);
  e.Arrive(Data(kB, kA + 101, 10), t0 + 4ms);
  EXPECT_EQ(e.SentWires(), (Wires{{wire::kAck, kA + 101, kB + 10}}));
  EXPECT_EQ(e.Read(20), PatternBytes(kB, 10));
}

TEST(TcpTeardown, ShutdownSendsNoFinOutsideEstablishedAndCloseWait) {
  for (SocketState s : {SocketState::SynSent, SocketState::SynReceived, SocketState::Closed}) {
    SCOPED_TRACE(tcp::StateName(s));
    Endpoint e = Make(s, kA, kB);
    e.Shutdown(kShutdownRead, t0);
    EXPECT_TRUE(e.M().ReadClosed());
    EXPECT_FALSE(e.M().WriteClosed());
    e.Shutdown(kShutdownWrite, t0);
    EXPECT_TRUE(e.M().WriteClosed());
    EXPECT_TRUE(e.Sent().empty());
    EXPECT_EQ(e.State(), s);
  }
}

}  // namespace
}  // namespace machinetest
