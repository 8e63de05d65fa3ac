// Segments made up by someone who is not the peer (acknowledgement numbers out of range,
// resets and SYNs that do not hit the exact next sequence number), challenge acknowledgements
// and their limit, and the keep-alive of a connection that waits for a silent peer.
#include "tcp/keepalive.hpp"
#include "tcp/segment_checks.hpp"
#include "tcp_machine_fixture.hpp"

namespace machinetest {
namespace {

using tcp::kChallengeAckLimit;
using tcp::kKeepAliveIdle;
using tcp::kKeepAliveInterval;
using tcp::kKeepAliveProbes;

constexpr std::uint32_t kAckN = 1000;  // next byte expected from the peer
constexpr std::uint32_t kOurs = 5000;  // our oldest unacknowledged byte

// ESTABLISHED with 100 bytes of ours in flight: SndUna 5000, SndNxt 5100.
Endpoint InFlight() {
  Endpoint e = Make(SocketState::Established, kOurs, kAckN);
  e.Write(100, t0);
  e.Sent();
  return e;
}

const Wire kChallenge{wire::kAck, kOurs + 100, kAckN};

TEST(TcpForgedSegments, DataIsTakenOnlyWithAnAcknowledgementOfWhatWasSent) {
  struct Case {
    const char* name;
    std::uint32_t ack;
    bool taken;
  };
  const Case cases[] = {
      {"the oldest unacknowledged byte", kOurs, true},
      {"all that was sent", kOurs + 100, true},
      {"one further (a probe byte or our FIN)", kOurs + 101, true},
      {"two further", kOurs + 102, false},
      {"a whole window back", kOurs - 65535, true},
      {"more than a window back", kOurs - 65536, false},
      {"far away", kOurs + 0x80000000u, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Endpoint e = InFlight();
    e.Arrive(Data(kAckN, k.ack, 10), t0 + 1ms);
    EXPECT_EQ(e->UnreadBytes(), k.taken ? 10u : 0u);
    EXPECT_EQ(e->RcvNxt.Raw(), k.taken ? kAckN + 10 : kAckN);
    if (!k.taken) {
      // Dropped, answered with where we are; nothing of ours counts as acknowledged.
      EXPECT_EQ(e.SentWires(), std::vector<Wire>{kChallenge});
      EXPECT_EQ(e->SndUna.Raw(), kOurs);
    }
  }
}

TEST(TcpForgedSegments, ResetEndsTheConnectionOnlyAtTheExactNextSequenceNumber) {
  struct Case {
    const char* name;
    std::uint32_t seq;
    bool peer_fin;
    bool ends;
    bool challenged;
  };
  const Case cases[] = {
      {"at RcvNxt", kAckN, false, true, false},
      {"one past RcvNxt", kAckN + 1, false, false, true},
      {"at the window's last byte", kAckN + 65534, false, false, true},
      {"just past the window", kAckN + 65535, false, false, false},
      {"just before RcvNxt", kAckN - 1, false, false, false},
      {"after the peer's FIN, one past RcvNxt", kAckN + 1, true, true, false},
      {"after the peer's FIN, at RcvNxt", kAckN, true, false, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Endpoint e = InFlight();
    if (k.peer_fin) {
      e.Arrive(Seg(wire::kFinAck, kAckN, kOurs), t0);
      ASSERT_EQ(e.State(), SocketState::CloseWait);
      e.Sent();
    }
    const SocketState before = e.State();
    e.Arrive(Seg(wire::kRst, k.seq, 0), t0 + 1ms);
    EXPECT_EQ(e->Reset, k.ends);
    EXPECT_EQ(e.State(), k.ends ? SocketState::Closed : before);
    const std::vector<Wire> sent = e.SentWires();
    if (k.challenged) {
      EXPECT_EQ(sent, std::vector<Wire>{kChallenge});
    } else {
      EXPECT_TRUE(sent.empty());
    }
  }
}

TEST(TcpForgedSegments, SynOnASynchronizedConnectionIsChallenged) {
  Endpoint e = InFlight();
  e.Arrive(Seg(wire::kSyn, kAckN + 10, 0), t0 + 1ms);
  EXPECT_EQ(e.State(), SocketState::Established);
  EXPECT_EQ(e.SentWires(), std::vector<Wire>{kChallenge});
  EXPECT_EQ(e->RcvNxt.Raw(), kAckN);
}

TEST(TcpForgedSegments, ChallengeAcknowledgementsAreLimitedPerSecond) {
  Endpoint e = InFlight();
  for (int i = 0; i < 3 * kChallengeAckLimit; ++i) e.Arrive(Seg(wire::kRst, kAckN + 5, 0), t0);
  EXPECT_EQ(e.Sent().size(), static_cast<std::size_t>(kChallengeAckLimit));
  e.Arrive(Seg(wire::kRst, kAckN + 5, 0), t0 + 999ms);
  EXPECT_TRUE(e.Sent().empty());
  e.Arrive(Seg(wire::kRst, kAckN + 5, 0), t0 + 1s);
  EXPECT_EQ(e.SentWires(), std::vector<Wire>{kChallenge});
  EXPECT_EQ(e.State(), SocketState::Established);
}

TEST(TcpForgedSegments, APeersOwnExchangeIsUnchanged) {
  // Data both ways, a zero-window probe and both FINs between two machines of this node pass
  // every check: each side takes all the other sends and nothing is challenged.
  Pair p = MakePair(100, 9000);
  p.A.Write(3000, t0);
  p.B.Write(2000, t0);
  for (int round = 0; round < 6; ++round) {
    Carry(p.A, p.B, t0 + std::chrono::milliseconds(round));
    Carry(p.B, p.A, t0 + std::chrono::milliseconds(round));
  }
  EXPECT_EQ(p.B->UnreadBytes(), 3000u);
  EXPECT_EQ(p.A->UnreadBytes(), 2000u);
  p.A.Shutdown(tcp::kShutdownWrite, t0 + 10ms);
  for (int round = 0; round < 4; ++round) {
    Carry(p.A, p.B, t0 + 10ms);
    Carry(p.B, p.A, t0 + 10ms);
  }
  EXPECT_EQ(p.B.State(), SocketState::CloseWait);
  EXPECT_EQ(p.A.State(), SocketState::FinWait2);
  EXPECT_EQ(p.A->ChallengeAcks + p.B->ChallengeAcks, 0);
}

TEST(TcpForgedSegments, OurResetIsTakenByAPeerWhateverOfOurDataItGot) {
  // Three segments in flight; the peer got none, the first, or all of them.
  for (const int got : {0, 1, 3}) {
    SCOPED_TRACE(got);
    Pair p = MakePair(100, 9000);
    p.A.Write(3 * 1360, t0);
    const std::vector<wire::TcpPacket> data = p.A.Sent();
    ASSERT_EQ(data.size(), 3u);
    for (int i = 0; i < got; ++i) p.B.Arrive(data[static_cast<std::size_t>(i)], t0);
    p.B.Sent();
    p.A.Reset();
    EXPECT_EQ(p.A.State(), SocketState::Closed);
    Carry(p.A, p.B, t0 + 1ms);
    EXPECT_EQ(p.B.State(), SocketState::Closed);
    EXPECT_TRUE(p.B->Reset);
  }
}

TEST(TcpKeepAlive, ASilentPeerEndsTheConnectionAfterItsProbes) {
  Endpoint e = Make(SocketState::Established, kOurs, kAckN);
  e.M().SetKeepAlive(true, t0);
  const Wire probe{wire::kAck, kOurs - 1, kAckN};
  Time t = t0 + kKeepAliveIdle;
  EXPECT_EQ(tcp::NextDeadline(*e), t);
  e.Tick(t - 1ms);
  EXPECT_TRUE(e.Sent().empty());
  for (int i = 0; i < kKeepAliveProbes; ++i) {
    e.Tick(t);
    EXPECT_EQ(e.SentWires(), std::vector<Wire>{probe}) << "probe " << i;
    t += kKeepAliveInterval;
  }
  e.Tick(t - 1ms);
  EXPECT_EQ(e.State(), SocketState::Established);
  e.Tick(t);
  EXPECT_EQ(e.State(), SocketState::Closed);
  EXPECT_TRUE(e->TimedOut);
  EXPECT_TRUE(e->InputEnded());
  EXPECT_TRUE(e.Sent().empty());
  EXPECT_EQ(e.Events(), std::vector<Event>{{EventKind::KeepAliveGaveUp}});
  EXPECT_EQ(t - t0, std::chrono::seconds(60));
}

TEST(TcpKeepAlive, APeerOfThisNodeAnswersTheProbeAndTheSilenceStartsOver) {
  Pair p = MakePair(100, 9000);
  p.A.M().SetKeepAlive(true, t0);
  const Time probe_at = t0 + kKeepAliveIdle;
  p.A.Tick(probe_at);
  const std::vector<Wire> probe = Carry(p.A, p.B, probe_at);
  ASSERT_EQ(probe.size(), 1u);
  // The peer takes it for an old segment and acknowledges where it is.
  const std::vector<Wire> answer = Carry(p.B, p.A, probe_at);
  EXPECT_EQ(answer, (std::vector<Wire>{{wire::kAck, 9000, 100}}));
  EXPECT_EQ(p.A->KeepAliveSent, 0);
  EXPECT_EQ(p.A->KeepAliveAt, probe_at + kKeepAliveIdle);
  EXPECT_TRUE(p.A.Sent().empty());  // the answer itself is not answered
  EXPECT_EQ(p.B.State(), SocketState::Established);
  EXPECT_EQ(p.B->UnreadBytes(), 0u);
}

TEST(TcpKeepAlive, DataFromThePeerRestartsTheSilenceAndTheirFinEndsTheProbes) {
  Endpoint e = Make(SocketState::Established, kOurs, kAckN);
  e.M().SetKeepAlive(true, t0);
  e.Arrive(Data(kAckN, kOurs, 10), t0 + 15s);
  e.Sent();
  e.Tick(t0 + kKeepAliveIdle);
  EXPECT_TRUE(e.Sent().empty());
  EXPECT_EQ(e->KeepAliveAt, t0 + 15s + kKeepAliveIdle);
  e.Arrive(Seg(wire::kFinAck, kAckN + 10, kOurs), t0 + 16s);
  e.Sent();
  e.Tick(t0 + 16s + kKeepAliveIdle);
  EXPECT_TRUE(e.Sent().empty());
  EXPECT_EQ(e.State(), SocketState::CloseWait);
}

}  // namespace
}  // namespace machinetest
