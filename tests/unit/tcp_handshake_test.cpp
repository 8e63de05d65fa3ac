// The three-way handshake of both sides and its retry schedule.
#include <string>

#include "tcp_machine_fixture.hpp"

namespace machinetest {
namespace {

using tcp::NextDeadline;

constexpr std::uint32_t kIsn = 1000;        // ours; the first data byte is 1001
constexpr std::uint32_t kPeerIsn = 777;     // the client's, for the server side
constexpr std::uint32_t kServerIsn = 5000;  // the server's, for the client side

Endpoint Client() {
  Endpoint c = Make(SocketState::SynSent, kIsn, 0);
  c.Open(t0);
  return c;
}

// A server connection as the accept makes it for a SYN with sequence number kPeerIsn.
Endpoint Server() {
  Endpoint s = Make(SocketState::SynReceived, kIsn, kPeerIsn + 1);
  s.Open(t0);
  return s;
}

TEST(TcpHandshake, ClientSynThenSynAckEstablishes) {
  Endpoint c = Make(SocketState::SynSent, kIsn, 0);
  c.Open(t0);
  auto syn = c.Sent();
  ASSERT_EQ(syn.size(), 1u);
  EXPECT_EQ(WireOf(syn[0]), (Wire{wire::kSyn, kIsn, 0}));
  EXPECT_EQ(syn[0].Header.WindowSize, 65535);
  EXPECT_EQ(c->SndNxt.Raw(), kIsn + 1);
  EXPECT_EQ(NextDeadline(*c), t0 + 2s);

  // PSH changes nothing: it is the SYN+ACK.
  c.Arrive(Seg(wire::kSynAck | 0x08, kServerIsn, kIsn + 1, 3000), t0 + 10ms);
  EXPECT_EQ(c.State(), SocketState::Established);
  EXPECT_EQ(c->Open, OpenOutcome::Established);
  EXPECT_TRUE(c.Woken());
  EXPECT_EQ(c->RcvNxt.Raw(), kServerIsn + 1);
  EXPECT_EQ(c->LastByteRead.Raw(), kServerIsn);
  EXPECT_EQ(c->UnreadBytes(), 0u);
  EXPECT_EQ(c->SndWnd, 3000);
  auto ack = c.Sent();
  ASSERT_EQ(ack.size(), 1u);
  EXPECT_EQ(WireOf(ack[0]), (Wire{wire::kAck, kIsn + 1, kServerIsn + 1}));
  EXPECT_EQ(ack[0].Header.WindowSize, 65535);
  EXPECT_EQ(NextDeadline(*c), std::nullopt);

  // Our ACK was lost and the SYN+ACK comes again: it is acknowledged again, nothing else.
  c.Arrive(Seg(wire::kSynAck, kServerIsn, kIsn + 1), t0 + 2s);
  EXPECT_EQ(c.SentWires(), (std::vector<Wire>{{wire::kAck, kIsn + 1, kServerIsn + 1}}));
  EXPECT_EQ(c->RcvNxt.Raw(), kServerIsn + 1);
}

TEST(TcpHandshake, ServerSynAckThenFinalAckEstablishesWithoutAnAnswer) {
  Endpoint s = Make(SocketState::SynReceived, kIsn, kPeerIsn + 1);
  s.Open(t0);
  auto synack = s.Sent();
  ASSERT_EQ(synack.size(), 1u);
  EXPECT_EQ(WireOf(synack[0]), (Wire{wire::kSynAck, kIsn, kPeerIsn + 1}));
  EXPECT_EQ(synack[0].Header.WindowSize, 65535);

  s.Arrive(Seg(wire::kAck, kPeerIsn + 1, kIsn + 1, 4000), t0 + 5ms);
  EXPECT_EQ(s.State(), SocketState::Established);
  EXPECT_EQ(s->Open, OpenOutcome::Established);
  EXPECT_EQ(s->RcvNxt.Raw(), kPeerIsn + 1);
  EXPECT_EQ(s->UnreadBytes(), 0u);
  EXPECT_EQ(s->SndWnd, 4000);
  EXPECT_TRUE(s.Sent().empty());
  EXPECT_EQ(NextDeadline(*s), std::nullopt);
}

struct RetryCase {
  const char* name;
  Endpoint (*start)();
  Wire resend;
  bool client;
};

TEST(TcpHandshake, ResendsAt2And6And12SecondsAndGivesUpAt20) {
  const RetryCase cases[] = {
      {"client", Client, {wire::kSyn, kIsn, 0}, true},
      {"server", Server, {wire::kSynAck, kIsn, kPeerIsn + 1}, false},
  };
  for (const RetryCase& k : cases) {
    SCOPED_TRACE(k.name);
    Endpoint e = k.start();
    e.Sent();
    e.Tick(t0 + 2s - 1ns);
    EXPECT_TRUE(e.Sent().empty());
    EXPECT_TRUE(e.Events().empty());
    const std::chrono::seconds at[] = {2s, 6s, 12s, 20s};
    for (int attempt = 0; attempt < 4; ++attempt) {
      SCOPED_TRACE(attempt);
      EXPECT_EQ(NextDeadline(*e), t0 + at[attempt]);
      e.Tick(t0 + at[attempt]);
      std::vector<Event> want{{EventKind::HandshakeRetry, attempt, !k.client}};
      if (attempt == 3) want.push_back({EventKind::OpeningFailed});
      EXPECT_EQ(e.Events(), want);
      EXPECT_EQ(e.SentWires(), attempt < 3 ? std::vector<Wire>{k.resend} : std::vector<Wire>{});
    }
    EXPECT_EQ(e.State(), SocketState::Closed);
    EXPECT_EQ(e->Open, OpenOutcome::Failed);
    EXPECT_EQ(NextDeadline(*e), std::nullopt);
  }
}

TEST(TcpHandshake, ResetEndsAnOpeningOnlyWhenItAnswersIt) {
  struct Case {
    const char* name;
    bool server;
    wire::TcpPacket seg;
    OpenOutcome want;
  };
  const Case cases[] = {
      {"RST+ACK of our SYN", false, Seg(wire::kRst | wire::kAck, 0, kIsn + 1),
       OpenOutcome::Refused},
      {"RST without ACK", false, Seg(wire::kRst, 0, kIsn + 1), OpenOutcome::Pending},
      {"RST+ACK of another number", false, Seg(wire::kRst | wire::kAck, 0, kIsn),
       OpenOutcome::Pending},
      {"a bare ACK", false, Seg(wire::kAck, kServerIsn, kIsn + 1), OpenOutcome::Pending},
      {"client's RST at its next number", true, Seg(wire::kRst, kPeerIsn + 1, 0),
       OpenOutcome::Reset},
      {"client's RST at another number", true, Seg(wire::kRst, kPeerIsn + 2, 0),
       OpenOutcome::Pending},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Endpoint e = k.server ? Server() : Client();
    const SocketState opening = e.State();
    e.Sent();
    e.Arrive(k.seg, t0 + 1s);
    EXPECT_EQ(e->Open, k.want);
    EXPECT_EQ(e.State(), k.want == OpenOutcome::Pending ? opening : SocketState::Closed);
    EXPECT_TRUE(e.Sent().empty());
  }
}

TEST(TcpHandshake, RepeatedSynRestartsTheServersWaitWithoutAResend) {
  Endpoint s = Server();
  s.Sent();
  s.Arrive(Seg(wire::kSyn, kPeerIsn, 0), t0 + 1500ms);
  EXPECT_TRUE(s.Sent().empty());
  EXPECT_EQ(s.State(), SocketState::SynReceived);
  EXPECT_EQ(NextDeadline(*s), t0 + 3500ms);
  s.Tick(t0 + 2s);
  EXPECT_TRUE(s.Sent().empty());
  s.Tick(t0 + 3500ms);
  EXPECT_EQ(s.SentWires(), (std::vector<Wire>{{wire::kSynAck, kIsn, kPeerIsn + 1}}));
  EXPECT_EQ(NextDeadline(*s), t0 + 7500ms);
}

// The client is established once its ACK is out and sends at once; when that ACK is lost, the
// first data (or FIN) completes the accept and is taken like any later segment.
TEST(TcpHandshake, DataWithOrInsteadOfTheFinalAckIsDelivered) {
  struct Case {
    const char* name;
    std::uint8_t flags;
    SocketState want_state;
    std::uint32_t want_ack_field;
  };
  const Case cases[] = {
      {"with the ACK", wire::kAck | 0x08, SocketState::Established, kPeerIsn + 6},
      {"with a FIN", wire::kFinAck | 0x08, SocketState::CloseWait, kPeerIsn + 7},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Endpoint s = Server();
    s.Sent();
    s.Arrive(Seg(k.flags, kPeerIsn + 1, kIsn + 1, 65535, Text("hello")), t0 + 5ms);
    EXPECT_EQ(s.State(), k.want_state);
    EXPECT_EQ(s->Open, OpenOutcome::Established);
    EXPECT_EQ(s->RcvNxt.Raw(), kPeerIsn + 6);
    EXPECT_EQ(s.SentWires(), (std::vector<Wire>{{wire::kAck, kIsn + 1, k.want_ack_field}}));
    EXPECT_EQ(s.Read(100), Text("hello"));
  }
}

// Engine fault: in SYN_RECEIVED the segment that completes the accept sets RcvNxt to its own
// sequence number. When the client's ACK and its first data segment are both lost, the second
// segment moves RcvNxt past the missing bytes: they are acknowledged and never delivered.
TEST(TcpHandshake, LaterDataCompletingTheAcceptWaitsForTheMissingBytes) {
  Endpoint s = Server();
  s.Sent();
  s.Arrive(Data(kPeerIsn + 1 + 1360, kIsn + 1, 100), t0 + 5ms);
  EXPECT_EQ(s.State(), SocketState::Established);
  EXPECT_EQ(s->RcvNxt.Raw(), kPeerIsn + 1);
  EXPECT_EQ(s.SentWires(), (std::vector<Wire>{{wire::kAck, kIsn + 1, kPeerIsn + 1}}));
  s.Arrive(Data(kPeerIsn + 1, kIsn + 1, 1360), t0 + 10ms);
  EXPECT_EQ(s->RcvNxt.Raw(), kPeerIsn + 1 + 1460);
  EXPECT_EQ(s.Read(2000), PatternBytes(kPeerIsn + 1, 1460));
}

TEST(TcpHandshake, StandardPeersHearOurSegmentSizeAndAreSentNoMoreThanTheirs) {
  // Server side: the client's SYN carried options with MSS 536.
  wire::TcpPacket syn = Seg(wire::kSyn, kPeerIsn, 0);
  syn.Header.DataOffset = 24;
  syn.Mss = 536;
  Endpoint s(std::unique_ptr<Machine>(
      new Machine(Machine::Answering(kId, kIsn, kPeerIsn, tcp::PeerDialect::Of(syn)))));
  s.Open(t0);
  auto synack = s.Sent();
  ASSERT_EQ(synack.size(), 1u);
  EXPECT_EQ(synack[0].Header.DataOffset, 24);
  EXPECT_EQ(synack[0].Mss, 1360);
  s.Arrive(Seg(wire::kAck, kPeerIsn + 1, kIsn + 1), t0 + 1ms);
  ASSERT_EQ(s.State(), SocketState::Established);
  s.Write(1200, t0 + 2ms);
  std::vector<std::size_t> sizes;
  for (const auto& seg : s.Sent()) {
    EXPECT_EQ(seg.Header.DataOffset, 20);
    sizes.push_back(seg.Payload.size());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{536, 536, 128}));

  // Client side: a SYN+ACK with options lowers the cut; one without (a node) keeps 1360, and
  // our SYN never carries options.
  for (const std::optional<std::uint16_t> mss :
       {std::optional<std::uint16_t>(1000), std::optional<std::uint16_t>()}) {
    Endpoint c = Make(SocketState::SynSent, kIsn, 0);
    c.Open(t0);
    EXPECT_EQ(c.Sent().at(0).Header.DataOffset, 20);
    wire::TcpPacket answer = Seg(wire::kSynAck, kServerIsn, kIsn + 1);
    if (mss) {
      answer.Header.DataOffset = 24;
      answer.Mss = mss;
    }
    c.Arrive(answer, t0 + 1ms);
    c.Sent();
    c.Write(3000, t0 + 2ms);
    const auto sent = c.Sent();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0].Payload.size(), mss ? 1000u : 1360u);
  }
}

}  // namespace
}  // namespace machinetest
