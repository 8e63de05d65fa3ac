// Open and close procedures with shortened waits, driven through the demultiplexer.
#include <future>

#include "tcp_proto_fixture.hpp"

namespace tcptest {
namespace {

class ProcedureTest : public ::testing::Test {
 protected:
  void SetUp() override { FastTiming(); }

  Recorder& out = *new Recorder;
  info::NodeInfo& node = NewNode(&out);

  std::shared_ptr<VTCPConn> AddConn(SocketState state) {
    auto c = MakeConn(state, &out, 1000, 5000, node.SocketTable.GetNewSID());
    node.SocketTable.AddConn(c);
    return c;
  }
  std::string NextPrinted(std::chrono::milliseconds d = 3s) {
    std::string text;
    return node.PrintChan.RecvFor(text, d) == util::RecvStatus::Ok ? text : "<nothing>";
  }
  template <class Pred>
  bool Eventually(Pred pred, std::chrono::milliseconds d = 3s) {
    const auto deadline = std::chrono::steady_clock::now() + d;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
};

TEST_F(ProcedureTest, ActiveCloseFourSegmentsThenTimeWaitThenClosed) {
  auto c = AddConn(SocketState::Established);
  proto::VShutdown(node, c, proto::kShutdownWrite);
  auto sent = out.WaitFor(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Header.Flags, packet::FIN_ACK);
  EXPECT_EQ(sent[0].Header.SeqNum, 1001u);
  EXPECT_EQ(sent[0].Header.AckNum, 5001u);
  EXPECT_EQ(c->FINAckN.load(), 5001u);

  Deliver(node, Segment(Header(packet::ACK, 5001, 1001)));
  ASSERT_TRUE(Eventually([&] { return c->State.load() == SocketState::FinWait2; }));
  Deliver(node, Segment(Header(packet::FIN_ACK, 5001, 1001)));
  ASSERT_TRUE(Eventually([&] { return c->State.load() == SocketState::TimeWait; }));
  sent = out.WaitFor(2);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].Header.Flags, packet::ACK);
  EXPECT_EQ(sent[1].Header.SeqNum, 1001u);
  EXPECT_EQ(sent[1].Header.AckNum, 5002u);  // the FIN counted on the wire...
  EXPECT_EQ(c->UnreadBytes(), 0u);          // ...but never as a byte to read
  EXPECT_EQ(proto::VRead(*c, {}).second, proto::ErrEOF);

  EXPECT_EQ(NextPrinted(), "v_shutdown() returned 0\n> ");
  EXPECT_EQ(c->State.load(), SocketState::Closed);
  EXPECT_EQ(proto::RefreshSocketTableOnce(node), 1);
  EXPECT_EQ(node.SocketTable.FindConn(c->SID), nullptr);
}

TEST_F(ProcedureTest, ActiveCloseGivesUpAfterFourFins) {
  auto c = AddConn(SocketState::Established);
  proto::VShutdown(node, c, proto::kShutdownWrite);
  EXPECT_EQ(NextPrinted(), "v_shutdown() exceeded retransmission attempts\n> ");
  auto sent = out.All();
  ASSERT_EQ(sent.size(), 4u);
  for (const auto& s : sent) EXPECT_EQ(s.Header.Flags, packet::FIN_ACK);
  EXPECT_EQ(c->State.load(), SocketState::FinWait1);
}

TEST_F(ProcedureTest, PassiveCloseWaitsForTheApplicationThenLastAckThenClosed) {
  auto c = AddConn(SocketState::Established);
  Deliver(node, Segment(Header(packet::FIN_ACK, 5001, 1001)));
  EXPECT_EQ(c->State.load(), SocketState::CloseWait);
  auto sent = out.WaitFor(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Header.AckNum, 5002u);

  proto::VShutdown(node, c, proto::kShutdownWrite);
  ASSERT_TRUE(Eventually([&] { return c->State.load() == SocketState::LastAck; }));
  sent = out.WaitFor(2);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].Header.Flags, packet::FIN_ACK);
  EXPECT_EQ(sent[1].Header.SeqNum, 1001u);
  EXPECT_EQ(sent[1].Header.AckNum, 5001u);
  EXPECT_EQ(c->FINAckN.load(), 5001u);

  Deliver(node, Segment(Header(packet::ACK, 5001, 1002)));
  EXPECT_EQ(NextPrinted(), "v_shutdown() returned 0\n> ");
  EXPECT_EQ(c->State.load(), SocketState::Closed);
}

TEST_F(ProcedureTest, PassiveCloseGivesUpWhenItsFinIsNeverAcknowledged) {
  auto c = AddConn(SocketState::Established);
  Deliver(node, Segment(Header(packet::FIN_ACK, 5001, 1001)));
  proto::VShutdown(node, c, proto::kShutdownWrite);
  EXPECT_EQ(NextPrinted(), "> v_shutdown() exceeded retransmission attempts\n> ");
  EXPECT_EQ(c->State.load(), SocketState::LastAck);
  EXPECT_EQ(out.All().size(), 5u);  // the ACK, then four FINs
}

TEST_F(ProcedureTest, ConnectWhereNothingAnswersGivesUpAndLeavesNothing) {
  auto [sid, err] = proto::VConnect("10.0.0.2", 80, node);
  EXPECT_EQ(err, proto::ErrDestPortNotExist);
  auto sent = out.All();
  ASSERT_EQ(sent.size(), 4u);
  for (const auto& s : sent) {
    EXPECT_EQ(s.Header.Flags, packet::SYN);
    EXPECT_EQ(s.Header.SeqNum, sent[0].Header.SeqNum);
    EXPECT_EQ(s.Header.AckNum, 0u);
    EXPECT_EQ(s.Header.WindowSize, 65535);
  }
  EXPECT_TRUE(node.SocketTable.SockTable.empty());
  EXPECT_EQ(node.EphemeralPorts.Count(), 0u);  // the port went back to the pool
  EXPECT_EQ(node.SocketTable.GetNewSID(), 1);  // SID 0 was used
}

TEST_F(ProcedureTest, ConnectToAnIPv6AddressFailsAtOnce) {
  auto [sid, err] = proto::VConnect("2001:db8::1", 80, node);
  EXPECT_EQ(err, proto::ErrNoRouteToHost);
  EXPECT_TRUE(out.All().empty());
  EXPECT_EQ(node.EphemeralPorts.Count(), 0u);
  EXPECT_EQ(node.SocketTable.GetNewSID(), 0);  // no SID consumed
}

TEST_F(ProcedureTest, AcceptCompletesOnTheClientsAck) {
  auto [l, err] = proto::VListen(kLocalPort, node);
  ASSERT_FALSE(err);
  l->ClientInfoChan.Send(tcp::socket::TCPClientInfo{{kLocalIP, kLocalPort, kRemoteIP, kRemotePort},
                                                    Header(packet::SYN, 777)});
  auto accepted = std::async(std::launch::async, [&] { return proto::VAccept(*l, node); });
  auto sent = out.WaitFor(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Header.Flags, packet::SYN_ACK);
  EXPECT_EQ(sent[0].Header.AckNum, 778u);
  const std::uint32_t isn = sent[0].Header.SeqNum;

  Deliver(node, Segment(Header(packet::SYN, 777)));  // a repeated SYN is ignored
  Deliver(node, Segment(Header(packet::ACK, 778, isn + 1, kRemotePort, kLocalPort)));
  auto [conn, aerr] = accepted.get();
  ASSERT_FALSE(aerr);
  EXPECT_EQ(conn->State.load(), SocketState::Established);
  EXPECT_EQ(conn->AckN.load(), 778u);
  EXPECT_EQ(conn->UnreadBytes(), 0u);
  EXPECT_EQ(conn->SID, 1);
}

TEST_F(ProcedureTest, AcceptGivesUpAndLeavesAHalfOpenConnectionThatReadsEOF) {
  auto [l, err] = proto::VListen(kLocalPort, node);
  ASSERT_FALSE(err);
  l->ClientInfoChan.Send(tcp::socket::TCPClientInfo{{kLocalIP, kLocalPort, kRemoteIP, kRemotePort},
                                                    Header(packet::SYN, 777)});
  auto [conn, aerr] = proto::VAccept(*l, node);
  EXPECT_EQ(aerr, proto::ErrDestHostUnreachable);
  auto sent = out.All();
  ASSERT_EQ(sent.size(), 4u);
  for (const auto& s : sent) EXPECT_EQ(s.Header.SeqNum, sent[0].Header.SeqNum);
  auto half_open = node.SocketTable.FindConn(1);
  ASSERT_NE(half_open, nullptr);
  EXPECT_EQ(half_open->State.load(), SocketState::SynReceived);
  EXPECT_EQ(proto::VRead(*half_open, {}).second, proto::ErrEOF);

  l->ClientInfoChan.Close();
  proto::AcceptAllConnections(l, node);  // returns on the closed queue
}

TEST_F(ProcedureTest, ListenRefusesABoundPortWithoutUsingASid) {
  EXPECT_FALSE(proto::VListen(80, node).second);
  EXPECT_EQ(proto::VListen(80, node).second, proto::ErrPortInUse);
  EXPECT_EQ(proto::VListen(81, node).first->SID, 1);
}

}  // namespace
}  // namespace tcptest
