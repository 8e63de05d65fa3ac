// UDP in the node: the datagram codec, the port table and the ICMP destination unreachable
// messages of a router stack.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "icmp_test_util.hpp"
#include "ip/echo_handler.hpp"
#include "ip/stack.hpp"
#include "ipstack_test_util.hpp"
#include "udp/ports.hpp"
#include "wire/icmp_message.hpp"
#include "wire/udp_datagram.hpp"

using namespace iptest;

namespace {

Bytes Str(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

}  // namespace

// Starts from one good datagram of 13 bytes (8 of header, 5 of payload) and changes one thing at a
// time, so each failure has a single cause.
TEST(UdpDatagram, EncodedDatagramsParseBackAndDamagedOnesDoNot) {
  const util::Addr src = A("10.0.0.2"), dst = A("10.0.0.1");
  const Bytes good = wire::EncodeUdp(5000, 520, src, dst, Str("hello"));
  const auto d = wire::ParseUdp(good, src, dst);
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(d->SrcPort, 5000);
  EXPECT_EQ(d->DstPort, 520);
  EXPECT_EQ(Bytes(d->Payload.begin(), d->Payload.end()), Str("hello"));

  Bytes no_sum = good;
  // Bytes 6 and 7 are the checksum. In UDP over IPv4 a zero there says that the sender computed
  // none, so the parser has nothing to compare with.
  no_sum[6] = no_sum[7] = 0;
  no_sum[9] ^= 0xff;  // a changed byte goes unnoticed without a checksum
  EXPECT_TRUE(wire::ParseUdp(no_sum, src, dst));

  Bytes padded = good;  // bytes beyond the length field are not part of the datagram
  padded.push_back(0x77);
  const auto p = wire::ParseUdp(padded, src, dst);
  ASSERT_TRUE(p);
  // The length field still says 13 although 14 bytes were passed, so the payload ends after
  // "hello".
  EXPECT_EQ(p->Payload.size(), 5u);

  struct Case {
    const char* what;
    Bytes bytes;
    util::Addr src;
    wire::UdpParseError code;
  };
  Bytes flipped = good;
  // Byte 10 is the third payload byte, the first "l" of "hello".
  flipped[10] ^= 1;
  Bytes long_field = good;
  // Bytes 4 and 5 hold the length, high byte first: 13 becomes 14 while only 13 bytes are there.
  long_field[5] += 1;
  Bytes short_field = good;
  // A length of 7 is one less than the 8-byte header.
  short_field[4] = 0;
  short_field[5] = 7;
  // Changing the length field also upsets the checksum, so expecting BadLength fixes the order
  // too: the length is judged before the checksum.
  const Case bad[] = {
      {"payload byte changed", flipped, src, wire::UdpParseError::BadChecksum},
      {"other source (pseudo-header)", good, A("10.0.0.3"), wire::UdpParseError::BadChecksum},
      {"length beyond the bytes", long_field, src, wire::UdpParseError::BadLength},
      {"length below the header", short_field, src, wire::UdpParseError::BadLength},
      {"shorter than a header", Bytes(good.begin(), good.begin() + 7), src,
       wire::UdpParseError::Short},
      {"empty", {}, src, wire::UdpParseError::Short},
  };
  for (const Case& c : bad) {
    const auto parsed = wire::ParseUdp(c.bytes, c.src, dst);
    ASSERT_FALSE(parsed) << c.what;
    EXPECT_EQ(parsed.error(), util::Error(c.code, "")) << c.what << ": " << parsed.error().Text();
  }
}

// The checksum adds 16-bit words, so an odd payload leaves a last byte without a partner, which
// both sides must pad with zero in the same way. Sizes 1 and 3 reach that path; 0 and 1400 are the
// even counterparts.
TEST(UdpDatagram, ChecksumCoversAnOddLengthPayload) {
  const util::Addr src = A("192.168.1.7"), dst = A("172.16.0.1");
  for (std::size_t n : {0u, 1u, 3u, 1400u}) {
    const Bytes d = wire::EncodeUdp(1, 2, src, dst, Bytes(n, 0xab));
    const auto parsed = wire::ParseUdp(d, src, dst);
    EXPECT_TRUE(parsed) << n << ": " << parsed.error().Text();
    // Two zero bytes would mean "no checksum", and the parse above would then have succeeded
    // without verifying anything.
    EXPECT_NE(d[6] | d[7], 0) << n;  // a checksum is always sent
  }
}

namespace {

// A router like the one of the ICMP tests (if0 10.0.0.1/24 with peer a, if1 10.1.0.1/24 with
// peer b, 172.16.0.0/12 via b), with UDP and the echo handler installed.
struct UdpRouter {
  Peer a, b;
  // Members are destroyed in reverse order: the stack goes first, then the ports its tasks may
  // still call, then the peers.
  std::unique_ptr<udp::Ports> ports;  // destroyed after the stack has stopped its tasks
  std::unique_ptr<ip::IPStack> stack;
  // The peers already exist here, so their endpoints can go into the configuration. The stack must
  // come before the echo handler and the ports, which are both attached to it.
  UdpRouter() {
    ip::IPConfig c;
    c.Interfaces = {If("if0", "10.0.0.1", "10.0.0.0/24"), If("if1", "10.1.0.1", "10.1.0.0/24")};
    c.Neighbors = {{A("10.0.0.2"), a.Endpoint(), "if0"}, {A("10.1.0.2"), b.Endpoint(), "if1"}};
    c.StaticRoutes[P("172.16.0.0/12")] = A("10.1.0.2");
    stack = ip::IPStack::Initialize(c).value();
    ip::RegisterEchoHandler(*stack);
    ports = std::make_unique<udp::Ports>(*stack);
  }
  std::uint16_t Port(std::size_t i) { return StackPort(*stack, i); }
};

// The TTL is set before Wire turns the packet into bytes, so the result can be sent and later
// compared byte for byte.
Bytes Packet(const char* src, const char* dst, int protocol, Bytes payload, int ttl = 64) {
  auto p = iptest::NewPacket(A(src), A(dst), protocol, std::move(payload));
  p->Header.TTL = ttl;
  return iptest::Wire(*p).value();
}

// The UDP checksum is made with the same addresses as the IP header, so the datagram is valid
// unless a case damages it. The source port is 40000 throughout, which is where replies must go.
Bytes UdpPacket(const char* src, const char* dst, std::uint16_t port, const std::string& data) {
  return Packet(src, dst, wire::kUdpProtocol,
                wire::EncodeUdp(40000, port, A(src), A(dst), Str(data)));
}

}  // namespace

TEST(UdpPorts, BoundPortReceivesWithTheArrivingInterfaceAndSendsBack) {
  std::mutex mtx;  // outlive the router, whose reader calls the handler
  std::condition_variable cv;
  std::optional<std::string> seen;
  UdpRouter r;
  // The handler runs on the stack's reader while the test thread waits, so `seen` is written under
  // the mutex. It answers from inside the handler, which also shows that SendTo may be called
  // there.
  ASSERT_TRUE(r.ports->Bind(520, [&](const udp::Arrival& d) {
    std::lock_guard<std::mutex> g(mtx);
    seen =
        (d.Src.String() + ":" + std::to_string(d.SrcPort) + " " + d.Dst.String() + " " +
         (d.From ? d.From->Name : "none") + " " + std::string(d.Payload.begin(), d.Payload.end()));
    cv.notify_all();
    r.ports->SendTo(520, d.Src, d.SrcPort, Str("answer"));
  }));
  // The refused second Bind must leave the first handler in place; the question below still
  // reaches it.
  EXPECT_EQ(r.ports->Bind(520, [](const udp::Arrival&) {}).error(), udp::ErrPortInUse);

  r.b.SendTo(r.Port(1), UdpPacket("10.1.0.2", "10.1.0.1", 520, "question"));
  {
    std::unique_lock<std::mutex> lk(mtx);
    // The predicate covers a handler that ran before the wait began, when its notification would
    // have found nobody waiting.
    ASSERT_TRUE(cv.wait_for(lk, 5s, [&] { return seen.has_value(); }));
    EXPECT_EQ(*seen, "10.1.0.2:40000 10.1.0.1 if1 question");
  }
  const Bytes raw = r.b.Recv();
  const auto reply = Parse(raw);
  ASSERT_TRUE(reply);
  // SendTo was given no source address; the reply must carry that of the interface facing the
  // peer.
  EXPECT_EQ(reply->Header.Src, A("10.1.0.1"));
  // Parsing with the addresses from the reply's own header also proves that its checksum was made
  // for them.
  const auto d = wire::ParseUdp(reply->Payload, reply->Header.Src, reply->Header.Dst);
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(d->DstPort, 40000);
  EXPECT_EQ(Bytes(d->Payload.begin(), d->Payload.end()), Str("answer"));
}

// Silence cannot be observed directly, so each case is followed by an echo request as a marker. If
// no error is due, the first thing back is the marker's reply; if one is due, the error comes
// first and the marker's reply is left unread.
TEST(UdpPorts, DestinationUnreachableOnlyWhereTheRulesAllow) {
  struct Case {
    const char* what;
    Bytes packet;
    std::optional<int> code;  // nothing: no ICMP error may come
  };
  // A complete ICMP error used as payload below: an error must not be answered with another one,
  // even when it cannot be routed.
  const Bytes icmp_error =
      wire::IcmpErrorMessage(wire::kDestinationUnreachable, 3, Bytes(20, 0x45), {});
  const Case cases[] = {
      {"UDP to an unbound port", UdpPacket("10.0.0.2", "10.0.0.1", 33434, "probe"), 3},
      {"UDP to the far interface", UdpPacket("10.0.0.2", "10.1.0.1", 9, "x"), 3},
      {"protocol without handler", Packet("10.0.0.2", "10.0.0.1", 99, Str("abcdefghij")), 2},
      {"no route when forwarding", Packet("10.0.0.2", "192.0.2.1", 0, Str("lost")), 0},
      {"bad UDP checksum",
       [] {
         Bytes p = UdpPacket("10.0.0.2", "10.0.0.1", 33434, "probe");
         p.back() ^= 1;
         return p;
       }(),
       std::nullopt},
      {"UDP from 0.0.0.0", UdpPacket("0.0.0.0", "10.0.0.1", 33434, "x"), std::nullopt},
      {"UDP to the link broadcast", UdpPacket("10.0.0.2", "10.0.0.255", 33434, "x"), std::nullopt},
      {"UDP to 255.255.255.255", UdpPacket("10.0.0.2", "255.255.255.255", 7, "x"), std::nullopt},
      {"UDP to 224.0.0.9", UdpPacket("10.0.0.2", "224.0.0.9", 520, "x"), std::nullopt},
      {"protocol 99 to 224.0.0.5", Packet("10.0.0.2", "224.0.0.5", 99, Str("x")), std::nullopt},
      {"an ICMP error with no route",
       Packet("10.0.0.2", "192.0.2.1", wire::kIcmpProtocol, icmp_error), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new router for each case, so a reply left unread by one case cannot be taken for the
    // result of the next.
    UdpRouter r;
    r.a.SendTo(r.Port(0), c.packet);
    // Arrivals on one interface are handled in order: an error comes before the marker's reply.
    r.a.SendTo(r.Port(0), Packet("10.0.0.2", "10.0.0.1", wire::kIcmpProtocol,
                                 icmptest::EchoRequest(9, Str("m"))));
    const Bytes raw = r.a.Recv();
    ASSERT_FALSE(raw.empty());
    const auto got = Parse(raw);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->Header.Protocol, wire::kIcmpProtocol);
    const Bytes m(got->Payload.begin(), got->Payload.end());
    if (!c.code) {
      EXPECT_EQ(m[0], wire::kEchoReply);
      continue;
    }
    ASSERT_EQ(m[0], wire::kDestinationUnreachable);
    EXPECT_EQ(m[1], *c.code);
    EXPECT_TRUE(wire::IsValidIcmp(m));
    // The error comes from the address of the interface the packet arrived on, also when it was
    // sent to 10.1.0.1.
    EXPECT_EQ(got->Header.Src, A("10.0.0.1"));
    EXPECT_EQ(got->Header.Dst, A("10.0.0.2"));
    // The quote is the datagram as it arrived: its header (TTL untouched) and 8 bytes.
    const std::size_t quoted = std::min<std::size_t>(c.packet.size(), 28);
    // The quote starts after the 8-byte ICMP header. The minimum matters for the "lost" case: 20
    // bytes of header and 4 of payload make 24, so the whole packet is quoted, not 28 bytes.
    EXPECT_EQ(Bytes(m.begin() + 8, m.end()), Bytes(c.packet.begin(), c.packet.begin() + quoted));
  }
}
