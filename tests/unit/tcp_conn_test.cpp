// The connection record's arithmetic, state texts and flags, the segment builder, and the
// socket table.
#include "tcp/segment_builder.hpp"
#include "tcp/table.hpp"
#include "tcp_machine_fixture.hpp"

namespace machinetest {
namespace {

using tcp::SocketTable;
using tcp::VTCPListener;

// Pins the starting values that later arithmetic relies on. Nothing is written or received yet, so
// the "last byte" counters sit one below the "next" ones: 499 against 500, and 0xFFFFFFFF against
// 0, which is 0 - 1 in 32-bit sequence arithmetic.
TEST(TcpConn, FreshConnection) {
  VTCPConn conn(7, {kLocalIP, 1024, kRemoteIP, 80}, 500);
  EXPECT_EQ(conn.SID, 7);
  EXPECT_EQ(conn.State(), SocketState::SynSent);
  EXPECT_EQ(conn.M.Outcome(), OpenOutcome::Pending);
  const MachineData* c = &conn.M.Data();
  EXPECT_EQ(c->Open, OpenOutcome::Pending);
  EXPECT_EQ(c->SndNxt.Raw(), 500u);
  EXPECT_EQ(c->SndUna.Raw(), 500u);
  EXPECT_EQ(c->LastByteWritten.Raw(), 499u);
  EXPECT_EQ(c->RcvNxt.Raw(), 0u);
  EXPECT_EQ(c->LastByteRead.Raw(), 0xFFFFFFFFu);
  EXPECT_EQ(c->SndWnd, 65535);
  EXPECT_EQ(c->Rtt.Srtt(), 1s);
  EXPECT_EQ(c->RetransmissionCount, 1);
  // 4080 is three segments of 1360 bytes, and the threshold below is ten times that.
  EXPECT_EQ(c->Cc.Cwnd(), 4080);
  EXPECT_EQ(c->Cc.Ssthresh(), 40800);
  EXPECT_FALSE(c->Cc.On());
  EXPECT_EQ(c->SendBuffer.Len(), tcp::kDefaultSendBufferSize);
  EXPECT_EQ(c->ReceiveBuffer.Len(), 65535u);
  EXPECT_EQ(c->InFlightBytes(), 0u);
  EXPECT_EQ(c->BytesToBeSent(), 0u);
  EXPECT_EQ(c->SendBufferUsed(), 0u);
  EXPECT_EQ(c->FreeSendRoom(), tcp::kDefaultSendBufferSize);
  EXPECT_EQ(c->UnreadBytes(), 0u);
  EXPECT_TRUE(c->TimeToFin());
  EXPECT_EQ(c->RcvWnd(), 65535u);
  // Constructing a connection arms no timer.
  EXPECT_EQ(conn.M.NextDeadline(), std::nullopt);
  EXPECT_EQ(tcp::CongestionControlFromName("tahoe"), tcp::CongestionControl::Tahoe);
  // A name that is not recognised, here "reno", selects no congestion control instead of failing.
  EXPECT_EQ(tcp::CongestionControlFromName("reno"), tcp::CongestionControl::None);
}

// Runs the same steps from 1000 and from 0xFFFFFFF0, where adding 100 passes zero and gives 84.
// The results must be equal, so the counts have to come from wrapping differences and not from
// comparing raw numbers.
TEST(TcpConn, WindowArithmetic) {
  struct Case {
    const char* name;
    std::uint32_t first;  // both sides' first byte
  };
  for (const Case& k : {Case{"plain", 1000}, Case{"across the wrap", 0xFFFFFFF0u}}) {
    SCOPED_TRACE(k.name);
    // The data's own arithmetic, on numbers set by hand.
    MachineData d(kId, SocketState::Established, Seq(k.first), Seq(k.first));
    MachineData* e = &d;
    e->RcvNxt = Seq(k.first + 100);  // 100 received, none read
    // With a first byte of 1000, RcvNxt is 1100 and LastByteRead is 999, so 1100 - 999 - 1 = 100
    // bytes wait and the window shrinks to 65535 - 100 = 65435.
    EXPECT_EQ(e->UnreadBytes(), 100u);
    EXPECT_EQ(e->RcvWnd(), 65435u);
    e->RcvNxt = Seq(k.first + 65535);
    EXPECT_EQ(e->RcvWnd(), 0u);
    // Reading everything puts LastByteRead directly below RcvNxt, which reopens the full window.
    e->LastByteRead = Seq(k.first + 65535 - 1);
    EXPECT_EQ(e->RcvWnd(), 65535u);

    // LastByteWritten started one below SndNxt, so adding 40 leaves exactly 40 bytes to send.
    // Sending then moves them from "to be sent" to "in flight" without freeing buffer room;
    // acknowledgement is what frees it.
    e->LastByteWritten += 40;  // written, nothing sent
    EXPECT_FALSE(e->TimeToFin());
    EXPECT_EQ(e->BytesToBeSent(), 40u);
    EXPECT_EQ(e->SendBufferUsed(), 40u);
    EXPECT_EQ(e->FreeSendRoom(), tcp::kDefaultSendBufferSize - 40);
    e->SndNxt += 40;
    EXPECT_EQ(e->InFlightBytes(), 40u);
    EXPECT_EQ(e->BytesToBeSent(), 0u);
    e->SndUna += 39;
    // 39 of 40 bytes are acknowledged; a FIN has to wait for the last one as well.
    EXPECT_FALSE(e->TimeToFin());
    e->SndUna += 1;
    EXPECT_TRUE(e->TimeToFin());
    EXPECT_EQ(e->SendBufferUsed(), 0u);
  }
}

TEST(TcpConn, StateNames) {
  struct Case {
    SocketState state;
    const char* name;
  };
  const Case cases[] = {
      {SocketState::SynSent, "SYN_SENT"},        {SocketState::SynReceived, "SYN_RECEIVED"},
      {SocketState::Established, "ESTABLISHED"}, {SocketState::FinWait1, "FIN_WAIT_1"},
      {SocketState::FinWait2, "FIN_WAIT_2"},     {SocketState::CloseWait, "CLOSE_WAIT"},
      {SocketState::LastAck, "LAST_ACK"},        {SocketState::Closing, "CLOSING"},
      {SocketState::TimeWait, "TIME_WAIT"},      {SocketState::Closed, "CLOSED"},
  };
  for (const Case& k : cases) EXPECT_STREQ(tcp::StateName(k.state), k.name);
}

// How our FIN stands in a state: not sent, sent and outstanding at SndNxt, sent and passed by
// SndNxt (the FINs crossed), acknowledged.
enum class OurFin { None, Out, Passed, Acked };

TEST(TcpSegmentBuilder, AckNumberWindowAndFlagsFollowTheState) {
  struct Case {
    SocketState state;
    bool peer_fin;
    OurFin fin;
    std::uint32_t unread;
    // RcvNxt is 5000 in every row. A peer's FIN takes up one sequence number, hence 5001 in the
    // rows that acknowledge it. The SYN row carries 5000 too, although its flags do not mark the
    // field as valid.
    std::uint32_t want_ack;
    std::uint16_t want_window;
    std::uint8_t want_flags;
  };
  const Case cases[] = {
      // The handshake's segments, at Iss.
      {SocketState::SynSent, false, OurFin::None, 0, 5000, 65535, wire::kSyn},
      {SocketState::SynReceived, false, OurFin::None, 0, 5000, 65535, wire::kSynAck},
      // Acknowledgements.
      {SocketState::Established, false, OurFin::None, 100, 5000, 65435, wire::kAck},
      {SocketState::CloseWait, true, OurFin::None, 0, 5001, 65535, wire::kAck},  // FIN counts
      {SocketState::FinWait1, false, OurFin::Out, 0, 5000, 65535, wire::kFinAck},
      {SocketState::LastAck, true, OurFin::Out, 0, 5000, 65535,
       wire::kFinAck},  // repeats the peer's FIN number
      {SocketState::FinWait2, false, OurFin::Acked, 100, 5000, 65435, wire::kAck},
      {SocketState::TimeWait, true, OurFin::Acked, 0, 5001, 65535, wire::kAck},
      {SocketState::Closing, true, OurFin::Passed, 0, 5001, 65535, wire::kAck},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(tcp::StateName(k.state));
    MachineData d(kId, k.state, Seq(42), Seq(5000));
    MachineData* e = &d;
    e->PeerFinReceived = k.peer_fin;
    // Leaves the wanted number of bytes unread below RcvNxt: for 100, LastByteRead is 4899 and
    // 5000 - 4899 - 1 = 100, so the window offered is 65435.
    e->LastByteRead = Seq(4999 - k.unread);
    e->FinSent = k.fin != OurFin::None;
    e->FinAcked = k.fin == OurFin::Acked;
    // SndNxt is 42 here. A passed FIN sits at 41, behind SndNxt, and the segment no longer repeats
    // it; an outstanding one sits at 42 and is sent again with the FIN flag.
    e->FinSeq = k.fin == OurFin::Passed ? e->SndNxt - 1 : e->SndNxt;
    // Handshake segments take their sequence number, 42, from the connection itself. The others
    // use the number they are given, and 4242 is unrelated to the state so that a mix-up shows.
    const bool opening = k.state == SocketState::SynSent || k.state == SocketState::SynReceived;
    const ip::PacketBuffer built =
        opening ? tcp::CreateHandshakePacket(d, /*answering=*/k.state == SocketState::SynReceived)
                : tcp::CreateTCPPacket(d, Seq(4242), tcp::AckFlags(d));
    // The parse checks the checksum.
    const std::optional<wire::TcpPacket> p =
        wire::UnmarshalTcpPacket(built.Transport(), util::Addr::V4(kLocalIP).As4(),
                                 util::Addr::V4(kRemoteIP).As4(), built.Block());
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Header.SeqNum, opening ? 42u : 4242u);
    EXPECT_EQ(p->Header.AckNum, k.want_ack);
    EXPECT_EQ(p->Header.WindowSize, k.want_window);
    EXPECT_EQ(p->Header.Flags, k.want_flags);
    EXPECT_EQ(p->Header.SrcPort, kLocalPort);
    EXPECT_EQ(p->Header.DstPort, kRemotePort);
    // The offset is in bytes: a plain 20-byte header without options.
    EXPECT_EQ(p->Header.DataOffset, 20);
    // Building a segment also changes the connection: it records the window just advertised.
    EXPECT_EQ(e->RcvWndSent, k.want_window);
  }
}

TEST(TcpSegmentBuilder, SegmentFromTheSendRingAcrossItsEnd) {
  // The first data byte sits 5 positions before the end of the 65536-byte ring storage.
  Endpoint e = Make(SocketState::Established, 65531, 9);
  // Ten bytes from position 65531 fill 65531 to 65535 and continue at 0 to 4. They must still
  // leave as one segment, in order.
  e.Write(10, t0);
  auto sent = e.Sent();  // checksums are verified over the joined bytes
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(std::vector<std::uint8_t>(sent[0].Payload.begin(), sent[0].Payload.end()),
            PatternBytes(65531, 10));
}

TEST(TcpSocketTable, IdentifiersAndPorts) {
  SocketTable t;
  EXPECT_EQ(t.GetNewSID(), 0);
  EXPECT_EQ(t.GetNewSID(), 1);

  auto l = std::make_shared<VTCPListener>(t.GetNewSID(), 9999);
  EXPECT_EQ(l->SID, 2);
  // Creating a listener does not claim its port; adding it to the table does.
  EXPECT_FALSE(t.IsPortBound(9999));
  EXPECT_TRUE(t.AddListener(l));
  EXPECT_TRUE(t.IsPortBound(9999));
  EXPECT_EQ(t.ListenerOnPort(9999), l);
  EXPECT_EQ(t.FindListener(2), l);
  // The port decides here: a different identifier, 77, does not make a second listener on 9999
  // acceptable.
  EXPECT_FALSE(t.AddListener(std::make_shared<VTCPListener>(77, 9999)));
  EXPECT_EQ(t.RemoveListener(2), l);
  EXPECT_FALSE(t.IsPortBound(9999));
  EXPECT_EQ(t.ListenerOnPort(9999), nullptr);
  EXPECT_EQ(t.RemoveListener(2), nullptr);
}

// Connections are unique by addresses and ports, not by socket identifier. The second record has
// its own identifier, 4, but the same four values, so it is refused and cannot be found under 4.
TEST(TcpSocketTable, OneConnectionPerFourTuple) {
  SocketTable t;
  const tcp::SocketIdentifier id{kLocalIP, 1, kRemoteIP, 2};
  auto first =
      std::make_shared<VTCPConn>(3, tcp::SocketIdentifier{kLocalIP, 1, kRemoteIP, 2}, 0, 0u);
  auto again =
      std::make_shared<VTCPConn>(4, tcp::SocketIdentifier{kLocalIP, 1, kRemoteIP, 2}, 0, 0u);
  auto other =
      std::make_shared<VTCPConn>(5, tcp::SocketIdentifier{kLocalIP, 1, kRemoteIP, 3}, 0, 0u);
  EXPECT_TRUE(t.AddConn(first));
  EXPECT_FALSE(t.AddConn(again));
  EXPECT_TRUE(t.AddConn(other));
  EXPECT_EQ(t.FindConn(4), nullptr);
  EXPECT_EQ(t.MatchConn(id), first);
  // Removal must compare the record and not just the four values, or cleaning up a refused
  // duplicate would take the live connection out of the table.
  t.RemoveConn(again);  // not the record in the table: nothing happens
  EXPECT_EQ(t.MatchConn(id), first);
  EXPECT_EQ(t.FindConn(3), first);
  t.RemoveConn(first);
  EXPECT_EQ(t.MatchConn(id), nullptr);
  EXPECT_EQ(t.FindConn(3), nullptr);
  EXPECT_EQ(t.FindConn(5), other);
}

// Connections and listeners share one range of identifiers: 0 belongs to a connection and 1 to a
// listener, so after 65535 the count wraps and continues at 2.
TEST(TcpSocketTable, IdentifierWrapSkipsIdentifiersInUse) {
  SocketTable t;
  auto c = std::make_shared<VTCPConn>(0, tcp::SocketIdentifier{kLocalIP, 1, kRemoteIP, 2}, 0);
  t.AddConn(c);
  t.AddListener(std::make_shared<VTCPListener>(1, 80));
  t.NextSID = 65535;
  EXPECT_EQ(t.GetNewSID(), 65535);  // not in use
  EXPECT_EQ(t.GetNewSID(), 2);      // 0 and 1 are taken
  EXPECT_EQ(t.GetNewSID(), 3);
  // Removing the connection makes 0 available again, which shows once the counter is set back to
  // it.
  t.RemoveConn(c);
  t.NextSID = 0;
  EXPECT_EQ(t.GetNewSID(), 0);
}

}  // namespace
}  // namespace machinetest
