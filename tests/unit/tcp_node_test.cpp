// The node level: socket listing, table refresh, ephemeral ports, argument parsing, listen and
// connect edges, and the demultiplexer fed whole IP packets.
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "ip/packet.hpp"
#include "shell/args.hpp"
#include "shell/tcp_commands.hpp"
#include "tcp/calls.hpp"
#include "tcp/errors.hpp"
#include "tcp/isn_generator.hpp"
#include "tcp/node_info.hpp"
#include "tcp_machine_fixture.hpp"
#include "util/byteorder.hpp"
#include "wire/checksum.hpp"

namespace machinetest {
namespace {

using tcp::SocketIdentifier;
using tcp::VTCPListener;

// A connection of the table in `state`, reached through its machine's inputs (the segments
// they produce are dropped): SYN_SENT fresh, SYN_RECEIVED for a SYN at ack_n - 1, ESTABLISHED
// through a client's handshake, CLOSED as an aborted opening. Next byte next_seq, expects ack_n.
std::shared_ptr<VTCPConn> ConnIn(std::uint16_t sid, const SocketIdentifier& id, SocketState state,
                                 std::uint32_t next_seq = 1001, std::uint32_t ack_n = 5001) {
  // The constructor used for SYN_RECEIVED takes the sequence number of the client's SYN. A SYN
  // uses up one number, so an ack_n of 5001 means a SYN at 5000. Here next_seq is the number of
  // our SYN+ACK itself, so the ACK that completes the accept carries next_seq + 1, 1002 by
  // default.
  if (state == SocketState::SynReceived) {
    return std::make_shared<VTCPConn>(sid, id, next_seq, ack_n - 1);
  }
  // The other states start as a client in SYN_SENT. Our SYN takes next_seq - 1, so with the
  // default the SYN is 1000 and the first data byte 1001.
  auto c = std::make_shared<VTCPConn>(sid, id, next_seq - 1);
  tcp::Outbox out;
  if (state == SocketState::Established) {
    c->M.Open(t0, out);
    // The SYN+ACK goes straight into the machine and not through the table lookup, so its ports
    // stay those of Seg even when id names others. Its sequence number ack_n - 1 makes the
    // connection expect ack_n next.
    wire::TcpPacket synack = Seg(wire::kSynAck, ack_n - 1, next_seq);
    c->M.Segment(synack, t0, out);
  } else if (state == SocketState::Closed) {
    c->M.Abort(out);
  }
  // A state that no branch above builds, such as CLOSE_WAIT, comes out as SYN_SENT and is caught
  // here.
  EXPECT_EQ(c->State(), state);
  return c;
}

const std::string kHeader = "SID      LAddr LPort      RAddr RPort       Status\n";

// The sockets go in as 5, 0, 10, 2 and must come out as 0, 2, 5, 10: the order is numeric, with
// listeners and connections in one list.
TEST(SocketListingTest, RowsInAscendingSidAfterTheHeader) {
  tcp::NodeInfo node(nullptr);
  EXPECT_EQ(shell::SocketListing(node.SocketRows()), kHeader);
  node.Table().AddListener(std::make_shared<VTCPListener>(5, 80));
  node.Table().AddListener(std::make_shared<VTCPListener>(0, 9999));
  // 0xC0A80164 is 192.168.1.100. Its 13 characters overflow the 10-wide address column, and the
  // row moves to the right instead of cutting the address. Port 65535 and SYN_RECEIVED are the
  // longest values of their columns here.
  node.Table().AddConn(ConnIn(10, {0xC0A80164, 65535, 0x0A000002, 9999}, SocketState::SynReceived));
  node.Table().AddConn(ConnIn(2, {0x0A000001, 1024, 0x0A000002, 9999}, SocketState::Established));
  EXPECT_EQ(shell::SocketListing(node.SocketRows()),
            kHeader +
                "  0    0.0.0.0  9999    0.0.0.0     0       LISTEN\n"
                "  2   10.0.0.1  1024   10.0.0.2  9999  ESTABLISHED\n"
                "  5    0.0.0.0    80    0.0.0.0     0       LISTEN\n"
                " 10 192.168.1.100 65535   10.0.0.2  9999 SYN_RECEIVED\n");
}

TEST(RefreshTest, RemovesClosedConnectionsAndReturnsTheirPorts) {
  tcp::NodeInfo node(nullptr);
  const std::uint16_t port = *node.GetNewPort();
  // The owner is the SID of the connection added next, and the two must agree for the port to
  // count as that connection's own.
  node.Ports().SetOwner(port, 3);
  node.Table().AddConn(ConnIn(3, {kLocalIP, port, kRemoteIP, 80}, SocketState::Closed));
  node.Table().AddConn(ConnIn(4, {kLocalIP, kLocalPort, kRemoteIP, 80}, SocketState::Established));
  // The refresh returns how many sockets it removed in this pass: one now, and zero for the second
  // pass below, which finds only the established connection.
  EXPECT_EQ(node.RefreshSocketTableOnce(), 1);
  EXPECT_EQ(node.Table().FindConn(3), nullptr);
  // The connection must be gone from both lookups, by SID and by addresses. An entry left in the
  // second would still catch segments for a socket that no longer exists.
  EXPECT_EQ(node.Table().MatchConn({kLocalIP, port, kRemoteIP, 80}), nullptr);
  EXPECT_NE(node.Table().FindConn(4), nullptr);
  EXPECT_FALSE(node.Ports().InUse(port));
  EXPECT_EQ(node.RefreshSocketTableOnce(), 0);
}

TEST(EphemeralPortsTest, HandsOutEachFreePortOnceSkipsListenersAndEndsWhenExhausted) {
  tcp::NodeInfo node(nullptr);
  std::vector<bool> seen(65536, false);
  // The range 1024 to 65535 has 64512 ports. Taking 64510 leaves exactly two, whichever order the
  // pool hands them out in, and the rest of the test works with those two.
  for (int i = 0; i < 64510; ++i) {
    auto p = node.GetNewPort();
    ASSERT_TRUE(p.has_value());
    ASSERT_GE(*p, 1024);
    ASSERT_FALSE(seen[*p]);
    seen[*p] = true;
  }
  std::vector<std::uint16_t> left;
  for (int p = 1024; p < 65536; ++p) {
    if (!seen[p]) left.push_back(static_cast<std::uint16_t>(p));
  }
  ASSERT_EQ(left.size(), 2u);
  // A listener holds one of the two.
  node.Table().AddListener(std::make_shared<VTCPListener>(1, left[0]));
  // The port under the listener was never taken from the pool, so the pool alone would still offer
  // it. The call has to look at the bound ports too and pass over it.
  EXPECT_EQ(node.GetNewPort(), left[1]);
  EXPECT_EQ(node.GetNewPort(), std::nullopt);
  node.Ports().Release(left[1]);
  // The released port is the only one that can be handed out, so the result is certain without
  // knowing the pool's order.
  EXPECT_EQ(node.GetNewPort(), left[1]);
}

// A server connection shares its local port number with others, so closing it must not free a port
// that a client socket took from the pool. The SID given with the release decides.
TEST(EphemeralPortsTest, OnlyTheOwningSocketReturnsAPort) {
  tcp::EphemeralPorts ports;
  const std::uint16_t p = *ports.Take();
  ports.SetOwner(p, 7);
  ports.ReleaseOwned(p, 8);  // a server connection on the same port number
  EXPECT_TRUE(ports.InUse(p));
  ports.ReleaseOwned(p, 7);
  EXPECT_FALSE(ports.InUse(p));
}

// The error a refused argument gives: its code is all a caller may test.
util::Error ArgErrorOf(shell::ArgError code) {
  return util::Error(code, "");
}

TEST(ArgsTest, SignedIntegersAsTheCommandsReadThem) {
  using shell::ParseInt;
  EXPECT_EQ(ParseInt("42").value(), 42);
  EXPECT_EQ(ParseInt("+42").value(), 42);
  EXPECT_EQ(ParseInt("-1").value(), -1);
  EXPECT_EQ(ParseInt("007").value(), 7);
  // The smallest 64-bit value has a magnitude one above the largest positive one, so a parser that
  // reads the digits first and negates afterwards would refuse or overflow it.
  EXPECT_EQ(ParseInt("-9223372036854775808").value(), INT64_MIN);
  // The whole text has to be a decimal number: a sign without digits, a blank on either side, a
  // fraction, a hex prefix or an exponent is refused, and no leading part is accepted.
  for (const char* bad : {"", "+", "-", "1.5", "0x10", " 1", "1 ", "1e3"}) {
    const auto parsed = ParseInt(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error(), ArgErrorOf(shell::ArgError::NotANumber)) << bad;
  }
  // Each value is one past an end of the 64-bit range. It is well-formed, so the code must be
  // OutOfRange and not NotANumber.
  for (const char* big : {"9223372036854775808", "-9223372036854775809"}) {
    const auto parsed = ParseInt(big);
    ASSERT_FALSE(parsed) << big;
    EXPECT_EQ(parsed.error(), ArgErrorOf(shell::ArgError::OutOfRange)) << big;
  }
}

TEST(ArgsTest, IdsAreIntegersWithin16BitsNeverWrapped) {
  using shell::ArgError;
  struct Case {
    const char* text;
    ArgError code;
  };
  EXPECT_EQ(shell::ParseId("+80").value(), 80);
  EXPECT_EQ(shell::ParseId("65535").value(), 65535);
  // Cut down to 16 bits, -1 would become 65535 and 65536 would become 0, and a command would act
  // on another socket. The twenty-digit number does not even fit 64 bits and still counts as out
  // of range, not as malformed.
  for (const Case& c : {Case{"x", ArgError::NotANumber}, Case{"", ArgError::NotANumber},
                        Case{"-1", ArgError::OutOfRange}, Case{"65536", ArgError::OutOfRange},
                        Case{"99999999999999999999", ArgError::OutOfRange}}) {
    const auto parsed = shell::ParseId(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error(), ArgErrorOf(c.code)) << c.text;
  }
}

TEST(ArgsTest, PortsForConnectAreUnsigned16Bit) {
  using shell::ArgError;
  using shell::ParseUint16;
  struct Case {
    const char* text;
    ArgError code;
  };
  EXPECT_EQ(ParseUint16("0").value(), 0);
  EXPECT_EQ(ParseUint16("65535").value(), 65535);
  // Unlike ParseId, which takes "+80", this parser allows no sign at all: even "-0", whose value
  // would fit, is not a number here.
  for (const Case& c : {Case{"65536", ArgError::OutOfRange}, Case{"+1", ArgError::NotANumber},
                        Case{"-0", ArgError::NotANumber}, Case{"", ArgError::NotANumber},
                        Case{"80a", ArgError::NotANumber}}) {
    const auto parsed = ParseUint16(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error(), ArgErrorOf(c.code)) << c.text;
  }
}

TEST(ArgsTest, DataWordsAreJoinedWithSingleBlanks) {
  // "s 1 a  b" splits into "1", "a", "", "b": the empty word keeps the double blank.
  EXPECT_EQ(shell::JoinFrom({"1", "a", "", "b"}, 1), "a  b");
  // The second argument is the index of the first word to join. An index just past the last word
  // gives an empty text.
  EXPECT_EQ(shell::JoinFrom({"1"}, 1), "");
}

TEST(OpenCallsTest, ListenRefusesABoundPortWithoutUsingASid) {
  tcp::NodeInfo node(nullptr);
  EXPECT_TRUE(tcp::VListen(80, node));
  EXPECT_EQ(tcp::VListen(80, node).error(), tcp::ErrPortInUse);
  // The first listener took SID 0. Getting 1 here shows that the refused call in between used
  // none.
  EXPECT_EQ(tcp::VListen(81, node).value()->SID, 1);
}

TEST(OpenCallsTest, ConnectToAnIPv6AddressFailsAtOnce) {
  tcp::NodeInfo node(nullptr);
  const auto sid = tcp::VConnect("2001:db8::1", 80, node);
  ASSERT_FALSE(sid);
  EXPECT_EQ(sid.error(), tcp::ErrNoRouteToHost);
  EXPECT_EQ(node.Ports().Count(), 0u);     // the port went back to the pool
  EXPECT_EQ(node.Table().GetNewSID(), 0);  // no SID consumed
}

// --- the demultiplexer ----------------------------------------------------------------------

wire::TCPHeaderFields Header(std::uint8_t flags, std::uint32_t seq, std::uint32_t ack = 0,
                             std::uint16_t dport = kLocalPort) {
  // The data offset is not set here, because it depends on the options that SegmentBytes adds
  // later.
  wire::TCPHeaderFields h;
  h.SrcPort = kRemotePort;
  h.DstPort = dport;
  h.SeqNum = seq;
  h.AckNum = ack;
  h.Flags = flags;
  h.WindowSize = 65535;
  return h;
}

// Which checksum SegmentBytes leaves in the segment: the right one, a damaged one, or one computed
// as if the options were not there.
enum class Sum { Correct, Wrong, OverTheFirst20BytesOnly };

// The bytes of a segment from 10.0.0.2 to 10.0.0.1: header, options, payload.
std::vector<std::uint8_t> SegmentBytes(wire::TCPHeaderFields h,
                                       const std::vector<std::uint8_t>& options = {},
                                       const std::vector<std::uint8_t>& payload = {},
                                       Sum sum = Sum::Correct) {
  // The options must come in multiples of four bytes, since a TCP header's length is counted in
  // 32-bit words.
  const std::size_t header = wire::kTcpHeaderLen + options.size();
  std::vector<std::uint8_t> bytes(header + payload.size());
  // The payload has to be in place before the encoding, which computes the checksum over the whole
  // segment.
  std::copy(payload.begin(), payload.end(), bytes.begin() + static_cast<std::ptrdiff_t>(header));
  // The addresses are part of the checksum, and these segments come from the peer, so the remote
  // address is the source.
  const auto src = util::Addr::V4(kRemoteIP).As4(), dst = util::Addr::V4(kLocalIP).As4();
  wire::EncodeTcpSegment(h, options, src, dst, bytes);
  constexpr std::size_t kChecksumAt = 16;
  // Flipping the lowest bit of both bytes changes the 16-bit field by 256 and by 1, in either
  // direction. The total is 255 or 257, never a multiple of 65535, so the one's complement sum
  // cannot still match.
  if (sum == Sum::Wrong) bytes[kChecksumAt] ^= 0x01, bytes[kChecksumAt + 1] ^= 0x01;
  if (sum == Sum::OverTheFirst20BytesOnly) {
    // The checksum of a sender that left the options out of it.
    util::StoreBE16(bytes.data() + kChecksumAt, 0);
    const std::span<const std::uint8_t> all(bytes);
    // The length in the pseudo-header leaves out the options as well: for a SYN with four option
    // bytes it is 20, not 24. The checksum field was zeroed first because it lies within the 20
    // bytes summed next.
    std::uint64_t acc = wire::AccumulatePseudoHeader(src, dst, wire::kTcpProtocol,
                                                     wire::kTcpHeaderLen + payload.size());
    acc = wire::AccumulateChecksum(all.first(wire::kTcpHeaderLen), acc);
    // The sum goes on at the payload, skipping the options. The part before it is 20 bytes, an
    // even number, so the payload's 16-bit words stay aligned.
    acc = wire::AccumulateChecksum(all.subspan(header), acc);
    util::StoreBE16(bytes.data() + kChecksumAt,
                    static_cast<std::uint16_t>(~wire::FoldChecksum(acc)));
  }
  return bytes;
}

// The two option blocks are 4 and 12 bytes long, giving headers of 24 and 32 bytes.
const std::vector<std::uint8_t> kMss{2, 4, 0x05, 0xB4};
const std::vector<std::uint8_t> kTimestamps{1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 0};

// Runs a node whose output is caught instead of sent. Deliver feeds a packet to the demultiplexer
// as a turn of the node's loop, and the segments sent in answer collect in `sent`. Deliver returns
// after its turn has ended, so a test can check the outcome on the next line. Called inside
// InOneTurn, it joins the turn already running, and acknowledgements held for the end wait for the
// outer one.
class DemuxTest : public ::testing::Test {
 protected:
  std::size_t OnLoopWaiters(const std::shared_ptr<VTCPConn>& c) {
    // The list is read on the loop, which is also where waiting calls are added to it, so the
    // count is not taken in the middle of a change.
    return node.OnLoop([&] { return c->Waiters.size(); });
  }

  DemuxTest() {
    node.OutputForTests = [this](tcp::SendPacketRequest r) {
      auto seg = wire::UnmarshalTcpPacket(r.Payload.Transport(), util::Addr::V4(kLocalIP).As4(),
                                          util::Addr::V4(kRemoteIP).As4(), r.Payload.Block());
      // Decoding also verifies the checksum. A fatal assertion here leaves only this callback: the
      // segment is not recorded and the test itself goes on.
      ASSERT_TRUE(seg.has_value());
      EXPECT_EQ(r.Dest.String(), "10.0.0.2");
      {
        std::lock_guard<std::mutex> g(mtx);
        sent.push_back(WireOf(*seg));
        // Wire has no window, so it is kept beside it. Entry i belongs to sent[i] only while a
        // test clears both vectors together.
        windows.push_back(seg->Header.WindowSize);
      }
      cv.notify_all();
    };
  }

  void Deliver(std::vector<std::uint8_t> bytes) {
    ip::IPPacket pkt;
    pkt.Header.Src = util::Addr::V4(kRemoteIP);
    pkt.Header.Dst = util::Addr::V4(kLocalIP);
    pkt.Header.Protocol = wire::kTcpProtocol;
    // The packet only refers to these bytes. Storage shares their ownership, so they stay valid
    // for whoever keeps the packet's storage after the handler returns.
    auto owned = std::make_shared<std::vector<std::uint8_t>>(std::move(bytes));
    pkt.Payload = *owned;
    pkt.Storage = owned;
    node.Loop->Call([&] { node.TCPPacketHandler(pkt); });
  }

  // Runs fn as one turn of the node's loop: what it holds for the turn's end follows it.
  void InOneTurn(const std::function<void()>& fn) { node.Loop->Call(fn); }

  std::shared_ptr<VTCPListener> Listen() {
    auto l = tcp::VListen(kLocalPort, node);
    EXPECT_TRUE(l);
    return l.value_or(nullptr);
  }

  // A connection 10.0.0.1:9999 <-> 10.0.0.2:4000 in the table: next byte 1001, expects 5001.
  std::shared_ptr<VTCPConn> AddConn(SocketState state) {
    // The SID is taken and the connection added in one step on the loop. ConnIn drops the segments
    // of the handshake, so Sent() is still empty afterwards.
    return node.OnLoop([&] {
      auto c = ConnIn(node.Table().GetNewSID(), kId, state);
      EXPECT_TRUE(node.Table().AddConn(c));
      return c;
    });
  }

  std::vector<Wire> Sent() {
    // Returns a copy taken under the lock. Unlike Endpoint::Sent it does not empty the list, so
    // counts add up over a test until `sent` is cleared.
    std::lock_guard<std::mutex> g(mtx);
    return sent;
  }

  // Guards both vectors: the output callback fills them while the test's own thread may be
  // reading.
  std::mutex mtx;
  std::condition_variable cv;
  std::vector<Wire> sent;              // declared before the node: its output callback writes here
  std::vector<std::uint16_t> windows;  // of each segment sent
  tcp::NodeInfo node{nullptr};
};

TEST_F(DemuxTest, WhatOpensAHalfOpenConnection) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    bool opens;
  };
  std::vector<std::uint8_t> bad_offset = SegmentBytes(Header(wire::kSyn, 777));
  bad_offset[12] = 0xF0;  // a 60-byte header in a 20-byte segment
  const Case cases[] = {
      {"SYN", SegmentBytes(Header(wire::kSyn, 777)), true},
      {"SYN|PSH", SegmentBytes(Header(wire::kSyn | 0x08, 777)), true},
      {"SYN|ECE|CWR", SegmentBytes(Header(wire::kSyn | 0xC0, 777)), true},
      {"SYN with an MSS option", SegmentBytes(Header(wire::kSyn, 777), kMss), true},
      {"SYN with a wrong checksum", SegmentBytes(Header(wire::kSyn, 777), {}, {}, Sum::Wrong),
       false},
      {"SYN with options left out of the checksum",
       SegmentBytes(Header(wire::kSyn, 777), kMss, {}, Sum::OverTheFirst20BytesOnly), false},
      {"SYN+ACK", SegmentBytes(Header(wire::kSynAck, 777)), false},
      {"SYN|RST", SegmentBytes(Header(wire::kSyn | wire::kRst, 777)), false},
      {"ACK", SegmentBytes(Header(wire::kAck, 777)), false},
      {"SYN to a port nobody listens on", SegmentBytes(Header(wire::kSyn, 777, 0, 80)), false},
      {"shorter than a header", {0x0f, 0xa0, 0x27, 0x0f, 0, 0, 0}, false},
      {"data offset past the end", bad_offset, false},
  };
  auto l = Listen();
  // All cases use the same client address and port with one listener, so each must leave no
  // connection behind for the next.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<Wire> before = Sent();
    Deliver(k.bytes);
    // The identifier is seen from our side: the local address and port come first, although the
    // packet carried them as its destination.
    auto conn = node.Table().MatchConn({kLocalIP, kLocalPort, kRemoteIP, kRemotePort});
    ASSERT_EQ(conn != nullptr, k.opens);
    EXPECT_EQ(l->HalfOpenCount(), k.opens ? 1u : 0u);
    // A segment that opens nothing is also answered with nothing, not even a reset.
    EXPECT_EQ(Sent().size(), before.size() + (k.opens ? 1 : 0));
    if (!conn) continue;
    EXPECT_EQ(conn->State(), SocketState::SynReceived);
    EXPECT_EQ(Sent().back().Flags, wire::kSynAck);
    EXPECT_EQ(Sent().back().Ack, 778u);
    // Takes the half-open connection away again. Otherwise the next SYN would go to it instead of
    // the listener, and the expected counts of one and zero would no longer hold.
    tcp::AbortOpening(node, conn);
  }
}

TEST_F(DemuxTest, DataAfterOptionsGoesToItsConnection) {
  auto c = AddConn(SocketState::Established);
  Deliver(
      SegmentBytes(Header(wire::kAck | 0x08, 5001, 1001), kTimestamps, Text("hello"), Sum::Wrong));
  // The damaged copy must leave the expected number at 5001. The same segment with a right
  // checksum then moves it by five, to 5006.
  EXPECT_EQ(c->M.Data().RcvNxt.Raw(), 5001u);
  Deliver(SegmentBytes(Header(wire::kAck | 0x08, 5001, 1001), kTimestamps, Text("hello")));
  EXPECT_EQ(c->M.Data().RcvNxt.Raw(), 5006u);
  EXPECT_EQ(c->M.UnreadBytes(), 5u);
  std::vector<std::uint8_t> got(5);
  c->M.Data().ReceiveBuffer.CopyOut(tcp::Seq(5001), got);
  EXPECT_EQ(got, Text("hello"));
  // One acknowledgement in total: the damaged segment was dropped without an answer.
  EXPECT_EQ(Sent(), (std::vector<Wire>{{wire::kAck, 1001, 5006}}));
}

TEST_F(DemuxTest, InOrderDataOfOneTurnIsAcknowledgedOnceAtItsEnd) {
  auto c = AddConn(SocketState::Established);
  const auto data = [](std::uint32_t seq, std::uint32_t n) {
    return SegmentBytes(Header(wire::kAck, seq, 1001), {}, PatternBytes(seq, n));
  };
  // Three segments in order: 5001 + 1360 = 6361, + 1360 = 7721, + 100 = 7821. Only the last number
  // is acknowledged, once the turn is over.
  InOneTurn([&] {
    Deliver(data(5001, 1360));
    Deliver(data(6361, 1360));
    Deliver(data(7721, 100));
    EXPECT_TRUE(Sent().empty());
  });
  EXPECT_EQ(Sent(), (std::vector<Wire>{{wire::kAck, 1001, 7821}}));
  sent.clear();
  InOneTurn([&] {
    // Out-of-order data is answered at once; that answer also covers the in-order data
    // before it, so nothing is left for the end of the turn.
    Deliver(data(7821, 100));
    // The bytes 7921 to 8020 are missing, so this segment is out of order and the answer repeats
    // 7921, the first missing byte.
    Deliver(data(8021, 100));
    EXPECT_EQ(Sent(), (std::vector<Wire>{{wire::kAck, 1001, 7921}}));
  });
  // Counted again after the turn has ended: the end added no second acknowledgement.
  EXPECT_EQ(Sent().size(), 1u);
  // With the gap filled, the 100 bytes kept from 8021 count as well, and the connection now
  // expects 8121, where the next turn's data begins.
  Deliver(data(7921, 100));  // fills the gap
  sent.clear();
  InOneTurn([&] {
    // A connection reset within the turn owes nothing.
    Deliver(data(8121, 100));
    // The reset carries 8221, just past the 100 bytes at 8121, so it is exactly the number the
    // connection expects and takes effect.
    Deliver(SegmentBytes(Header(wire::kRst, 8221)));
  });
  EXPECT_EQ(c->State(), SocketState::Closed);
  EXPECT_TRUE(Sent().empty());
}

TEST_F(DemuxTest, TheAcknowledgementOwedIsBuiltAtTheTurnsEndFromTheNumbersOfThen) {
  auto c = AddConn(SocketState::Established);
  InOneTurn([&] {
    Deliver(SegmentBytes(Header(wire::kAck, 5001, 1001), {}, PatternBytes(5001, 1360)));
    // The application reads before the turn ends: the acknowledgement shows the window freed.
    std::vector<std::uint8_t> buffer(1360);
    EXPECT_EQ(node.Drive(c, [&](tcp::Machine& m, util::Clock::time_point,
                                tcp::Outbox& out) { return m.Read(buffer, out); }),
              1360u);
    EXPECT_TRUE(Sent().empty());
  });
  // All 1360 bytes are acknowledged, 5001 + 1360 = 6361, in a single segment although the read
  // came after the data.
  EXPECT_EQ(Sent(), (std::vector<Wire>{{wire::kAck, 1001, 6361}}));
  EXPECT_EQ(windows, (std::vector<std::uint16_t>{65535}));
  sent.clear();
  windows.clear();
  InOneTurn([&] {
    // Data of our own that leaves later in the turn carries the acknowledgement: none is built.
    Deliver(SegmentBytes(Header(wire::kAck, 6361, 1001), {}, PatternBytes(6361, 100)));
    // The ten bytes leave at once and carry 6361 + 100 = 6461 as their acknowledgement, which
    // settles what the arrival owed. The one entry expected below has length 10; a separate
    // acknowledgement would add a second.
    node.Drive(c, [](tcp::Machine& m, util::Clock::time_point now, tcp::Outbox& out) {
      const std::vector<std::uint8_t> reply(10, 'x');
      return m.Write(reply, now, out);
    });
  });
  EXPECT_EQ(Sent(), (std::vector<Wire>{{wire::kAck, 1001, 6461, 10}}));
}

TEST_F(DemuxTest, AWriterWaitingForRoomGoesOnOnceAnAcknowledgementFreesEnough) {
  auto c = AddConn(SocketState::Established);
  const std::uint32_t buffer = tcp::kDefaultSendBufferSize;
  // A full window in flight (48 segments of 1360 and one of 255), the rest of the buffer behind.
  ASSERT_EQ(*tcp::VWrite(node, c, PatternBytes(1001, buffer)), static_cast<int>(buffer));
  // 48 * 1360 + 255 = 65535, the whole window the peer offers, in 49 segments.
  ASSERT_EQ(Sent().size(), 49u);
  // The send buffer is full: this writer waits on the loop for room.
  auto writer = std::async(
      std::launch::async, [&] { return tcp::VWrite(node, c, PatternBytes(1001 + buffer, 40000)); });
  while (OnLoopWaiters(c) == 0) std::this_thread::yield();
  // Two segments' room is not enough for it.
  Deliver(SegmentBytes(Header(wire::kAck, 5001, 1001 + 2720)));
  // The writer was already seen among the waiters before the acknowledgement, so a count of one
  // means that it stayed there, not that it had yet to arrive. Only 2720 bytes came free for its
  // 40000.
  EXPECT_EQ(OnLoopWaiters(c), 1u);
  // The whole window is.
  Deliver(SegmentBytes(Header(wire::kAck, 5001, 1001 + 65535)));
  const auto written = writer.get();
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, 40000);
  EXPECT_EQ(OnLoopWaiters(c), 0u);
  const std::vector<Wire> sent = Sent();
  // The first window took 49 segments, and the 2720 bytes freed first have room for two more full
  // ones. More than 51 shows that sending went on after the second acknowledgement.
  ASSERT_GT(sent.size(), 51u);
  // Index 49 is the first segment after the initial window, so it must begin at the byte right
  // behind it.
  EXPECT_EQ(sent[49].Seq, 1001u + 65535);  // the stream goes on in order
}

TEST_F(DemuxTest, KnownConnectionTakesPrecedenceOverTheListener) {
  auto l = Listen();
  // The connection has the same addresses and ports as the SYN below. Even closed, it keeps
  // receiving their segments until it is removed from the table.
  auto c = AddConn(SocketState::Closed);
  Deliver(SegmentBytes(Header(wire::kSyn, 777)));
  EXPECT_EQ(l->HalfOpenCount(), 0u);
  // SockTable counts connections only; the listener is not among them.
  EXPECT_EQ(node.Table().SockTable.size(), 1u);
}

TEST_F(DemuxTest, AcceptOfAClosedListenerTakesNothingMore) {
  auto c = AddConn(SocketState::SynReceived);  // port 9999 is not bound
  // 1002 acknowledges the SYN+ACK numbered 1001, so with a listener on the port this segment would
  // complete the accept. Without one the connection stays as it is and nothing is sent.
  Deliver(SegmentBytes(Header(wire::kAck, 5001, 1002)));
  EXPECT_EQ(c->State(), SocketState::SynReceived);
  EXPECT_TRUE(Sent().empty());
}

TEST_F(DemuxTest, RepeatedSynUsesNoNewSocket) {
  auto l = Listen();
  Deliver(SegmentBytes(Header(wire::kSyn, 777)));
  Deliver(SegmentBytes(Header(wire::kSyn, 777)));
  EXPECT_EQ(node.Table().SockTable.size(), 1u);
  // The listener has SID 0, so the first SYN's connection is 1. The next free SID is then 2, which
  // shows that the repeated SYN took none.
  EXPECT_EQ(node.Table().FindConn(1)->State(), SocketState::SynReceived);
  EXPECT_EQ(l->HalfOpenCount(), 1u);
  EXPECT_EQ(node.Table().GetNewSID(), 2);
  EXPECT_EQ(Sent().size(), 1u);  // the repeat restarts the wait; it is not answered again
}

// Segment bytes from another client port of 10.0.0.2.
std::vector<std::uint8_t> FromPort(std::uint16_t port, std::uint8_t flags, std::uint32_t seq,
                                   std::uint32_t ack = 0) {
  wire::TCPHeaderFields h = Header(flags, seq, ack);
  // A different source port makes a different connection, so one remote address can play several
  // clients.
  h.SrcPort = port;
  return SegmentBytes(h);
}

TEST_F(DemuxTest, ClientsAreAcceptedInTheOrderTheirHandshakesEnd) {
  auto l = Listen();
  Deliver(FromPort(5001, wire::kSyn, 100));  // socket 1: never completes
  Deliver(FromPort(5002, wire::kSyn, 200));  // socket 2
  Deliver(FromPort(5003, wire::kSyn, 300));  // socket 3
  const std::vector<Wire> synacks = Sent();
  ASSERT_EQ(synacks.size(), 3u);  // each answered at once
  for (const Wire& w : synacks) EXPECT_EQ(w.Flags, wire::kSynAck);
  // The server picks its own initial number, so the test reads it from the SYN+ACK. The answers
  // stand in the order of the SYNs: index 2 belongs to port 5003.
  Deliver(FromPort(5003, wire::kAck, 301, synacks[2].Seq + 1));
  Deliver(FromPort(5002, wire::kAck, 201, synacks[1].Seq + 1));
  const auto third = tcp::VAccept(node, l);
  ASSERT_TRUE(third);
  EXPECT_EQ((*third)->SID, 3);
  EXPECT_EQ((*third)->State(), SocketState::Established);
  const auto second = tcp::VAccept(node, l);
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)->SID, 2);
  // Socket 1 never sent its ACK. It stays half-open and does not hold up the two behind it.
  EXPECT_EQ(l->HalfOpenCount(), 1u);
  tcp::CloseListener(node, l);
  // On a closed listener the call returns an error instead of waiting for a client.
  EXPECT_EQ(tcp::VAccept(node, l).error(), tcp::ErrConnectionClosed);
}

TEST_F(DemuxTest, AnAcceptLoopTakesEveryEndedHandshakeInOneStepInTheirOrder) {
  auto l = Listen();
  Deliver(FromPort(5002, wire::kSyn, 200));  // socket 1
  Deliver(FromPort(5003, wire::kSyn, 300));  // socket 2
  const std::vector<Wire> synacks = Sent();
  ASSERT_EQ(synacks.size(), 2u);
  Deliver(FromPort(5003, wire::kAck, 301, synacks[1].Seq + 1));
  Deliver(FromPort(5002, wire::kAck, 201, synacks[0].Seq + 1));
  const auto both = tcp::VAcceptEach(node, l);
  ASSERT_EQ(both.size(), 2u);
  ASSERT_TRUE(both[0] && both[1]);
  // The ACK from port 5003 came first, so its socket 2 leads, although socket 1 was opened
  // earlier.
  EXPECT_EQ((*both[0])->SID, 2);
  EXPECT_EQ((*both[1])->SID, 1);
  tcp::CloseListener(node, l);
  const auto closed = tcp::VAcceptEach(node, l);
  // A closed listener gives one entry holding the error, not an empty list, so an accept loop has
  // to look into the entries to learn that it should end.
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].error(), tcp::ErrConnectionClosed);
}

// The checked calls: the check sees the socket the SID names, and its text stops the call.
TEST_F(DemuxTest, ACheckedCallRunsOnlyWhereItsCheckLetsIt) {
  auto c = AddConn(SocketState::Established);
  // A check returns null to let the call go on, or the text that refuses it. Conn is null when the
  // SID names no connection, and also when no SID was given.
  const tcp::SocketCheck found = [](const tcp::SocketView& s) -> const char* {
    return s.Conn ? nullptr : "socket not found\n";
  };
  const tcp::SocketCheck refuse = [](const tcp::SocketView&) -> const char* { return "no\n"; };
  const std::uint8_t text[] = {'h', 'i'};
  EXPECT_STREQ(tcp::VWrite(node, std::uint16_t{99}, found, text).Refused, "socket not found\n");
  EXPECT_STREQ(tcp::VWrite(node, std::nullopt, found, text).Refused, "socket not found\n");
  const auto refused = tcp::VWrite(node, c->SID, refuse, text);
  EXPECT_STREQ(refused.Refused, "no\n");
  // A refused call hands back no connection, even though the SID was valid.
  EXPECT_EQ(refused.Conn, nullptr);
  EXPECT_EQ(c->M.FreeSendRoom(), tcp::kDefaultSendBufferSize);  // nothing was written
  const auto written = tcp::VWrite(node, c->SID, found, text);
  EXPECT_EQ(written.Refused, nullptr);
  EXPECT_EQ(written.Conn, c);
  EXPECT_EQ(written.Result.value(), 2);
  // A read, whether it waited among the connection's waiters or not, gets what arrived.
  std::uint8_t buf[8];
  auto read = std::async(std::launch::async,
                         [&] { return tcp::VRead(node, c->SID, found, std::span(buf)); });
  // The acknowledgement number 1003 covers the two bytes written above, 1001 and 1002.
  Deliver(SegmentBytes(Header(wire::kAck, 5001, 1003), {}, Text("yo")));
  const auto got = read.get();
  EXPECT_EQ(got.Refused, nullptr);
  // The read returns the two bytes that are there and does not wait to fill the buffer of eight.
  EXPECT_EQ(got.Result.value(), 2);
  EXPECT_EQ(buf[0], 'y');
}

// A full backlog keeps what it holds and answers further SYNs with a cookie, keeping nothing
// (not even a SID); the cookie's ACK opens the connection at once, with the ACK's data, and only
// an ACK that brings back that cookie for that SYN does.
TEST_F(DemuxTest, AFullBacklogAnswersWithACookieWhoseAckOpensTheConnection) {
  struct Case {
    const char* name;
    std::uint32_t seq_off, ack_off;  // the ACK's numbers past the SYN's and the cookie's
    bool opens;
  };
  const Case cases[] = {
      {"the cookie's ACK", 1, 1, true},
      {"another acknowledgement number", 1, 2, false},
      {"another sequence number", 2, 1, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    sent.clear();
    auto l = node.OnLoop([&] {
      // The connections of the previous case have the same addresses and would catch this case's
      // SYNs. The two maps index the same connections, so both are cleared together.
      node.Table().SockTable.clear();
      node.Table().ByIdentifier.clear();
      // The last argument is the backlog: two half-open connections fill it, and the third SYN
      // meets a full one.
      auto made = std::make_shared<VTCPListener>(node.Table().GetNewSID(), kLocalPort, 2);
      EXPECT_TRUE(node.Table().AddListener(made));
      return made;
    });
    Deliver(FromPort(5001, wire::kSyn, 100));
    Deliver(FromPort(5002, wire::kSyn, 200));
    // Read after the two kept SYNs and before the third, so the comparison below shows whether the
    // third took a SID.
    const std::uint16_t next_sid = node.Table().NextSID;
    Deliver(FromPort(5003, wire::kSyn, 300));
    EXPECT_EQ(l->HalfOpenCount(), 2u);
    EXPECT_EQ(node.Table().NextSID, next_sid);
    EXPECT_EQ(node.Table().MatchConn({kLocalIP, kLocalPort, kRemoteIP, 5003}), nullptr);
    const std::vector<Wire> synacks = Sent();
    ASSERT_EQ(synacks.size(), 3u);
    EXPECT_EQ(synacks[2].Flags, wire::kSynAck);
    EXPECT_EQ(synacks[2].Ack, 301u);

    // With offsets 1 and 1 this is the normal end of a handshake: 301 follows the SYN at 300, and
    // the cookie plus one acknowledges it. The other cases move one of the two numbers by one
    // more.
    wire::TCPHeaderFields ack = Header(wire::kAck, 300 + k.seq_off, synacks[2].Seq + k.ack_off);
    ack.SrcPort = 5003;
    Deliver(SegmentBytes(ack, {}, {'h', 'i'}));
    auto conn = node.Table().MatchConn({kLocalIP, kLocalPort, kRemoteIP, 5003});
    if (!k.opens) {
      EXPECT_EQ(conn, nullptr);
    } else {
      ASSERT_NE(conn, nullptr);
      EXPECT_EQ(conn->State(), SocketState::Established);
      EXPECT_EQ(conn->M.UnreadBytes(), 2u);
      const auto accepted = tcp::VAccept(node, l);
      ASSERT_TRUE(accepted);
      EXPECT_EQ(*accepted, conn);
      // The connection opened by the cookie never counted as half-open, so accepting it leaves the
      // count at two.
      EXPECT_EQ(l->HalfOpenCount(), 2u);  // the kept ones are untouched
    }
    tcp::CloseListener(node, l);
  }
}

// Under a full backlog a cookie completes each client in its own profile: a node's in the
// classic one, a standard stack's in the standard one with the options its SYN offered, where
// the cookie can keep them (in the timestamp: without timestamps neither scaling nor SACK).
TEST_F(DemuxTest, ACookieCompletesEachClientInItsOwnProfile) {
  struct Case {
    const char* name;
    wire::TcpOptions syn;
    tcp::Profile profile;
    bool sack, ts;
    std::uint8_t snd_shift, rcv_shift;
  };
  wire::TcpOptions kernel;
  kernel.Mss = 1460;
  kernel.WindowShift = 7;
  kernel.SackPermitted = true;
  kernel.Ts = wire::Timestamps{1, 0};
  // Everything but the timestamps is still offered, so the loss of scaling and SACK in that case
  // comes only from the missing timestamp.
  wire::TcpOptions no_timestamps = kernel;
  no_timestamps.Ts.reset();
  wire::TcpOptions timestamps_only;
  timestamps_only.Mss = 1460;
  timestamps_only.Ts = kernel.Ts;
  const Case cases[] = {
      {"a node", {}, tcp::Profile::Classic, false, false, 0, 0},
      {"a kernel", kernel, tcp::Profile::Standard, true, true, 7, 5},
      {"timestamps only", timestamps_only, tcp::Profile::Standard, false, true, 0, 0},
      {"no timestamps", no_timestamps, tcp::Profile::Standard, false, false, 0, 0},
  };
  std::vector<wire::TcpPacket> out;
  // Replaces the fixture's recorder, because the test needs the options of each answer, which Wire
  // leaves out. Sent() stays empty here.
  node.OutputForTests = [&](tcp::SendPacketRequest r) {
    auto seg = wire::UnmarshalTcpPacket(r.Payload.Transport(), util::Addr::V4(kLocalIP).As4(),
                                        util::Addr::V4(kRemoteIP).As4(), r.Payload.Block());
    ASSERT_TRUE(seg);
    out.push_back(*seg);
  };
  // A backlog of 0 is full from the start, so each SYN is answered with a cookie without filling
  // it first.
  auto l = std::make_shared<VTCPListener>(node.Table().GetNewSID(), kLocalPort, 0);
  ASSERT_TRUE(node.Table().AddListener(l));
  std::uint16_t port = 5000;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    out.clear();
    wire::TCPHeaderFields syn = Header(wire::kSyn, 100);
    // The connections of earlier cases stay in the table, so each case needs a port of its own.
    syn.SrcPort = ++port;
    const wire::OptionBytes syn_options = wire::EncodeOptions(k.syn);
    Deliver(SegmentBytes(syn, {syn_options.View().begin(), syn_options.View().end()}));
    ASSERT_EQ(out.size(), 1u);
    const wire::TcpOptions answer = wire::ParseOptions(out[0].Options.View());
    EXPECT_EQ(answer.SackPermitted, k.sack);
    // A shift of 0 in the table means that scaling was not agreed on; the answer must then carry
    // no window option at all.
    EXPECT_EQ(answer.WindowShift.has_value(), k.snd_shift != 0);
    ASSERT_EQ(answer.Ts.has_value(), k.ts);
    EXPECT_EQ(out[0].Mss.has_value(), k.profile == tcp::Profile::Standard);

    wire::TCPHeaderFields ack = Header(wire::kAck, 101, out[0].Header.SeqNum + 1);
    ack.SrcPort = port;
    // A small window makes the scaling visible: with shift 7 it has to read as 100 << 7 = 12800,
    // without scaling as 100.
    ack.WindowSize = 100;
    wire::TcpOptions ack_options;
    // The client returns the timestamp of the SYN+ACK unchanged, as a real stack does. That echo
    // brings the agreed options back to a server that kept nothing.
    if (k.ts) ack_options.Ts = wire::Timestamps{2, answer.Ts->Value};
    const wire::OptionBytes ack_bytes = wire::EncodeOptions(ack_options);
    Deliver(SegmentBytes(ack, {ack_bytes.View().begin(), ack_bytes.View().end()}));
    auto conn = node.Table().MatchConn({kLocalIP, kLocalPort, kRemoteIP, port});
    ASSERT_NE(conn, nullptr);
    ASSERT_EQ(conn->State(), SocketState::Established);
    const tcp::MachineData& d = conn->M.Data();
    EXPECT_EQ(d.Prof, k.profile);
    // The clients offering 1460 are still sent at most 1360 bytes, the same as the node that named
    // no size.
    EXPECT_EQ(d.SendMss, 1360);
    EXPECT_EQ(d.Std.Opt.Sack, k.sack);
    EXPECT_EQ(d.Std.Opt.Timestamps, k.ts);
    EXPECT_EQ(d.Std.Opt.SndShift, k.snd_shift);
    EXPECT_EQ(d.Std.Opt.RcvShift, k.rcv_shift);
    EXPECT_EQ(d.SndWnd, 100u << k.snd_shift);
    if (k.ts) {
      // The value 2 comes from the client's ACK, not from its SYN, which carried 1.
      EXPECT_EQ(d.Std.TsRecent, 2u);
    }
  }
  l->Close();
  node.Table().RemoveListener(l->SID);
}

// The whole server side on real tasks: the accept waits while the demultiplexer delivers.
TEST_F(DemuxTest, AcceptCompletesOnTheClientsAck) {
  auto l = Listen();
  // The accept may start waiting before or after the segments arrive; the result must be the same
  // either way.
  auto accepted = std::async(std::launch::async, [&] { return tcp::VAccept(node, l); });
  Deliver(SegmentBytes(Header(wire::kSyn, 777)));
  ASSERT_EQ(Sent().size(), 1u);
  const Wire synack = Sent()[0];
  EXPECT_EQ(synack.Flags, wire::kSynAck);
  EXPECT_EQ(synack.Ack, 778u);
  Deliver(SegmentBytes(Header(wire::kAck, 778, synack.Seq + 1)));
  const auto accept = accepted.get();
  ASSERT_TRUE(accept);
  const auto& conn = *accept;
  EXPECT_EQ(conn->State(), SocketState::Established);
  EXPECT_EQ(conn->M.Data().RcvNxt.Raw(), 778u);
  // The connection handed out is the one the SYN created; the accept adds no second entry.
  EXPECT_EQ(node.Table().SockTable.size(), 1u);
  // Still only the SYN+ACK: the client's final ACK is not answered.
  EXPECT_EQ(Sent().size(), 1u);
}

}  // namespace
}  // namespace machinetest
