// The demultiplexer: its rules as a table, then whole packets through TCPPacketHandler.
#include "tcp_proto_fixture.hpp"

namespace tcptest {
namespace {

using proto::DemuxAction;

// The peer's numbers start at 5000 in these tests and its SYN takes one, so 5001 comes next.
constexpr std::uint32_t kAckN = 5001;     // next byte expected from the peer
// Equal to kAckN, as if the peer had sent nothing since our FIN left. A segment at this number is
// then both the next expected one and the answer to the FIN.
constexpr std::uint32_t kFinAckN = 5001;  // AckN when this side's FIN left
enum class Seq { Expected, Other };

// One row of the decision table: a segment's flags and position, the connection's state, whether a
// listener has the port, and the action that must follow.
struct Rule {
  std::uint8_t flags;
  SocketState state;
  bool listening;
  Seq seq;
  DemuxAction want;
};

class ClassifyTest : public ::testing::TestWithParam<Rule> {};

TEST_P(ClassifyTest, RuleForFlagsStateAndSequence) {
  const Rule& r = GetParam();
  // No recorder is attached, because only the returned action is checked.
  auto c = MakeConn(r.state, nullptr);
  c->FINAckN.store(kFinAckN);
  // Other stands for 5008, seven bytes past the expected number.
  const std::uint32_t seq = r.seq == Seq::Expected ? kAckN : kAckN + 7;
  // Gets the listening flag as an argument, so the rows need no socket table or listener.
  EXPECT_EQ(proto::ClassifySegment(*c, Header(r.flags, seq), r.listening), r.want)
      << "flags " << int(r.flags) << " state " << tcp::socket::StateName(r.state);
}

constexpr auto E = Seq::Expected;
constexpr auto O = Seq::Other;
using S = SocketState;
using A = DemuxAction;

// The order of the rules shows where two could apply. SYN+ACK is dropped in SYN_RECEIVED even at a
// listening port, so its rule comes before the hand-over to the accept. FIN+ACK at the expected
// number is dropped in FIN_WAIT_1, where a plain ACK at the same number is handed over, so the FIN
// rule comes before the FINAckN rule. A reordering in ClassifySegment that changes either outcome
// fails here.
INSTANTIATE_TEST_SUITE_P(
    Rules, ClassifyTest,
    ::testing::Values(
        // SYN+ACK: to the waiting connect, re-acknowledged when established, else dropped.
        Rule{0x12, S::SynSent, false, O, A::HandOver},
        Rule{0x12, S::Established, false, O, A::ReAck},
        Rule{0x12, S::SynReceived, true, O, A::Drop}, Rule{0x12, S::FinWait1, false, E, A::Drop},
        Rule{0x12, S::Closed, false, O, A::Drop},
        // Anything else in SYN_RECEIVED at a listening port goes to the accept.
        Rule{0x10, S::SynReceived, true, O, A::HandOver},
        Rule{0x11, S::SynReceived, true, O, A::HandOver},
        Rule{0x02, S::SynReceived, true, O, A::HandOver},
        Rule{0x10, S::SynReceived, false, O, A::Receive},
        Rule{0x11, S::SynReceived, false, E, A::Drop},
        // FIN+ACK: only the next expected byte is the peer's FIN.
        Rule{0x11, S::Established, false, E, A::PassiveClose},
        Rule{0x11, S::Established, false, O, A::Drop},
        Rule{0x11, S::FinWait2, false, E, A::HandOver}, Rule{0x11, S::FinWait2, false, O, A::Drop},
        Rule{0x11, S::FinWait1, false, E, A::Drop}, Rule{0x11, S::CloseWait, false, E, A::Drop},
        Rule{0x11, S::LastAck, false, E, A::Drop}, Rule{0x11, S::TimeWait, false, E, A::Drop},
        Rule{0x11, S::Closed, false, E, A::Drop},
        // FIN_WAIT_1 and LAST_ACK: a segment at FINAckN answers the FIN.
        Rule{0x10, S::FinWait1, false, E, A::HandOver},
        Rule{0x18, S::FinWait1, false, E, A::HandOver},
        Rule{0x10, S::FinWait1, false, O, A::Receive},
        Rule{0x10, S::LastAck, false, E, A::HandOver}, Rule{0x10, S::LastAck, false, O, A::Receive},
        // The rest goes to the receive path; flag bytes compare whole.
        Rule{0x10, S::Established, false, E, A::Receive},
        Rule{0x18, S::Established, false, E, A::Receive},
        Rule{0x13, S::Established, false, E, A::Receive},
        Rule{0x02, S::Established, true, E, A::Receive},
        Rule{0x10, S::CloseWait, false, E, A::Receive},
        Rule{0x10, S::FinWait2, false, E, A::Receive},
        Rule{0x10, S::TimeWait, false, E, A::Receive}));

// --- whole packets ------------------------------------------------------------------------

class DemuxTest : public ::testing::Test {
 protected:
  // No delete matches this allocation, so a sender still at work when a test ends has a live
  // recorder to write to. It must stay declared before node, whose initializer takes its address.
  Recorder& out = *new Recorder;
  info::NodeInfo& node = NewNode(&out);

  // Opens the listener through the same VListen call that programs use, so the port is registered
  // in the node before any segment is delivered.
  std::shared_ptr<tcp::socket::VTCPListener> Listen(std::uint16_t port = kLocalPort) {
    auto [l, err] = proto::VListen(port, node);
    EXPECT_FALSE(err);
    return l;
  }
  // Puts a connection straight into the given state without a handshake. With the starting numbers
  // 1000 and 5000, it sends next from 1001 and expects 5001.
  std::shared_ptr<VTCPConn> AddConn(SocketState state) {
    auto c = MakeConn(state, &out, 1000, 5000, node.SocketTable.GetNewSID());
    node.SocketTable.AddConn(c);
    return c;
  }
};

TEST_F(DemuxTest, SynToListenerIsQueuedWithItsIdentifier) {
  auto l = Listen();
  Deliver(node, Segment(Header(packet::SYN, 777)));
  // TryRecv does not wait, so the request has to be queued by the time Deliver returns.
  auto client = l->ClientInfoChan.TryRecv();
  ASSERT_TRUE(client.has_value());
  // The identifier is seen from this node: the segment's destination comes first as the local
  // side, its source second as the remote side.
  EXPECT_EQ(client->Identifier,
            (tcp::socket::SocketIdentifier{kLocalIP, kLocalPort, kRemoteIP, kRemotePort}));
  EXPECT_EQ(client->Header.SeqNum, 777u);
  EXPECT_TRUE(node.SocketTable.SockTable.empty());  // the accept creates the connection
}

TEST_F(DemuxTest, MalformedAndUnwantedSegmentsAreDropped) {
  auto l = Listen();
  Deliver(node, Segment(Header(packet::SYN, 1), "", /*corrupt=*/true));
  // Seven bytes, while a TCP header has at least 20; the length has to be checked before any field
  // is read.
  Deliver(node, RawArriving({0x0f, 0xa0, 0x27, 0x0f, 0, 0, 0}));  // shorter than a header
  std::vector<std::uint8_t> bad_offset = packet::Marshal({Header(packet::SYN, 1), nullptr, {}});
  bad_offset[12] = 0xF0;  // 60-byte header in a 20-byte segment
  Deliver(node, RawArriving(bad_offset));
  Deliver(node, Segment(Header(packet::ACK, 1)));                      // not a SYN
  Deliver(node, Segment(Header(packet::SYN | 0x08, 1)));               // not exactly a SYN
  Deliver(node, Segment(Header(packet::SYN, 1, 0, kRemotePort, 80)));  // no listener there
  // One look at the queue covers all six deliveries, since a SYN accepted from any of them would
  // still be waiting there.
  EXPECT_FALSE(l->ClientInfoChan.TryRecv().has_value());
  // Unwanted segments are dropped silently: not even a reset goes back.
  EXPECT_TRUE(out.All().empty());
}

TEST_F(DemuxTest, SynForAClosedListenerQueueIsDroppedWithoutWaiting) {
  auto l = Listen();
  l->ClientInfoChan.Close();
  // That this call returns is part of the check, since no accept is running that could free a
  // waiting handler.
  Deliver(node, Segment(Header(packet::SYN, 1)));
  EXPECT_FALSE(l->ClientInfoChan.TryRecv().has_value());
}

TEST_F(DemuxTest, FullListenerQueueDropsInsteadOfWaiting) {
  auto l = Listen();
  // Each SYN has its own source port, 2000 to 2100, so none repeats an earlier one. The queue
  // holds 100 and nobody empties it, so a handler that waited for room would hang on the last.
  for (int i = 0; i < 101; ++i) Deliver(node, Segment(Header(packet::SYN, i, 0, 2000 + i)));
  EXPECT_EQ(l->ClientInfoChan.Len(), 100u);
}

TEST_F(DemuxTest, KnownConnectionTakesPrecedenceOverTheListener) {
  auto l = Listen();
  // Even a closed connection takes the segment for as long as it is in the table; the listener is
  // asked only when no connection matches.
  AddConn(SocketState::Closed);
  Deliver(node, Segment(Header(packet::SYN, 1)));
  EXPECT_FALSE(l->ClientInfoChan.TryRecv().has_value());
}

TEST_F(DemuxTest, HandOverReachesAnOpenProcedureEvenBeforeItWaits) {
  auto c = AddConn(SocketState::SynSent);
  // The guard has to exist before the segment arrives: from then on a handed-over segment is kept
  // until it is awaited.
  proto::HandOverGuard handover(c);
  Deliver(node, Segment(Header(packet::SYN_ACK, 5000, 1001)));
  packet::TcpPacket got;
  // The time limit turns a lost hand-over into a failure instead of a hang.
  ASSERT_TRUE(handover.AwaitFor(got, 1s));
  EXPECT_EQ(got.Header.Flags, packet::SYN_ACK);
  EXPECT_EQ(got.Header.SeqNum, 5000u);
}

TEST_F(DemuxTest, HandOverWithNobodyWaitingIsDropped) {
  auto c = AddConn(SocketState::SynSent);
  Deliver(node, Segment(Header(packet::SYN_ACK, 5000, 1001)));  // returns: nothing waits
  // A guard made afterwards must not find the earlier segment, or a new open procedure would act
  // on a stale answer.
  proto::HandOverGuard later(c);
  packet::TcpPacket got;
  EXPECT_FALSE(later.TryTake(got));
}

// A repeated SYN+ACK suggests that the last ACK of the handshake was lost, so the same ACK goes
// out again with both numbers unchanged.
TEST_F(DemuxTest, RepeatedSynAckIsAnsweredWithOneAck) {
  auto c = AddConn(SocketState::Established);
  Deliver(node, Segment(Header(packet::SYN_ACK, 5000, 1001)));
  auto sent = out.All();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Header.Flags, packet::ACK);
  EXPECT_EQ(sent[0].Header.SeqNum, 1001u);
  EXPECT_EQ(sent[0].Header.AckNum, 5001u);
}

TEST_F(DemuxTest, DataGoesToTheReceivePath) {
  auto c = AddConn(SocketState::Established);
  Deliver(node, Segment(Header(packet::ACK, 5001, 1001), "hello"));
  // Five bytes starting at 5001 move the next expected number to 5006, and the ACK sent back
  // carries the same value.
  EXPECT_EQ(c->AckN.load(), 5006u);
  EXPECT_EQ(c->UnreadBytes(), 5u);
  auto sent = out.All();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Header.AckNum, 5006u);
}

TEST_F(DemuxTest, OutOfOrderFinIsIgnoredAndTheInOrderOneStartsThePassiveClose) {
  auto c = AddConn(SocketState::Established);
  // This FIN leaves a gap from 5001 to 5009. Accepting it would end the input before those nine
  // bytes had arrived.
  Deliver(node, Segment(Header(packet::FIN_ACK, 5010, 1001)));
  EXPECT_EQ(c->State.load(), SocketState::Established);
  EXPECT_EQ(c->AckN.load(), 5001u);
  Deliver(node, Segment(Header(packet::FIN_ACK, 5001, 1001)));
  // The state changes before the handler returns, so a repeated FIN cannot start a second one.
  EXPECT_EQ(c->State.load(), SocketState::CloseWait);
  // The ACK may be sent after the handler has returned, so the test waits for it instead of
  // reading the record at once.
  auto sent = out.WaitFor(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Header.Flags, packet::ACK);
  // The FIN takes one sequence number, 5001, so 5002 is acknowledged, but it adds no byte to read.
  EXPECT_EQ(sent[0].Header.AckNum, 5002u);
  EXPECT_EQ(c->UnreadBytes(), 0u);
}

}  // namespace
}  // namespace tcptest
