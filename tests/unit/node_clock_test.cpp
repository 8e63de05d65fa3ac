// A node on a clock of the test's own: its loop's deadlines, and so a connection's retransmission
// and giving up, follow that clock and nothing else.
#include <mutex>

#include "tcp/calls.hpp"
#include "tcp/node_info.hpp"
#include "tcp_machine_fixture.hpp"

namespace machinetest {
namespace {

class NodeClockTest : public ::testing::Test {
 protected:
  NodeClockTest() {
    node.OutputForTests = [this](tcp::SendPacketRequest r) {
      auto seg = wire::UnmarshalTcpPacket(r.Payload.Transport(), util::Addr::V4(kLocalIP).As4(),
                                          util::Addr::V4(kRemoteIP).As4(), r.Payload.Block());
      ASSERT_TRUE(seg.has_value());
      std::lock_guard<std::mutex> g(mtx);
      sent.push_back(WireOf(*seg));
    };
    node.ReportEvent = [this](const Event& e) {
      std::lock_guard<std::mutex> g(mtx);
      events.push_back(e.Kind);
    };
  }

  // Moves the node's clock and lets its loop run one turn, in which what fell due runs.
  void Advance(util::Clock::duration d) {
    clock.Advance(d);
    node.Loop->Call([] {});
  }

  // An established connection 10.0.0.1:9999 <-> 10.0.0.2:4000: next byte 1001, expects 5001.
  std::shared_ptr<VTCPConn> Established() {
    auto c = std::make_shared<VTCPConn>(
        node.Table().GetNewSID(),
        tcp::SocketIdentifier{kLocalIP, kLocalPort, kRemoteIP, kRemotePort}, 1000);
    node.Loop->Call([&] {
      tcp::Outbox out;
      c->M.Open(t0, out);
      wire::TcpPacket synack = Seg(wire::kSynAck, 5000, 1001);
      c->M.Segment(synack, t0, out);
    });
    EXPECT_EQ(c->State(), SocketState::Established);
    EXPECT_TRUE(node.Table().AddConn(c));
    return c;
  }

  std::vector<Wire> Sent() {
    std::lock_guard<std::mutex> g(mtx);
    return sent;
  }
  std::vector<EventKind> Events() {
    std::lock_guard<std::mutex> g(mtx);
    return events;
  }

  std::mutex mtx;
  std::vector<Wire> sent;  // declared before the node: its callbacks write here
  std::vector<EventKind> events;
  util::ManualTime clock{t0};
  tcp::NodeInfo node{nullptr, clock};
};

TEST_F(NodeClockTest, RetransmitsAndGivesUpOnlyAsTheNodesClockMoves) {
  EXPECT_EQ(node.Loop->Now(), t0);
  const std::shared_ptr<VTCPConn> c = Established();
  const std::vector<std::uint8_t> data(100, 'x');
  ASSERT_EQ(tcp::VWrite(node, c, data).value_or(-1), 100);
  const Wire segment{wire::kAck, 1001, 5001, 100};
  EXPECT_EQ(Sent(), std::vector<Wire>{segment});

  // However long the test takes on the system's clock, nothing is resent before the timeout
  // (at least 100 ms) has passed on the node's.
  Advance(std::chrono::milliseconds(50));
  EXPECT_EQ(Sent(), std::vector<Wire>{segment});

  // Past the timeout: one resend of the oldest segment, in the turn the clock moved.
  Advance(std::chrono::seconds(2));
  EXPECT_EQ(Sent(), (std::vector<Wire>{segment, segment}));
  EXPECT_TRUE(Events().empty());

  // Unanswered, the sender gives up after its third resend.
  for (int i = 0; i < 10 && Events().empty(); ++i) Advance(std::chrono::seconds(30));
  EXPECT_EQ(Sent(), (std::vector<Wire>(4, segment)));
  EXPECT_EQ(Events(), std::vector<EventKind>{EventKind::SenderGaveUp});
  EXPECT_EQ(c->State(), SocketState::Closed);
}

}  // namespace
}  // namespace machinetest
