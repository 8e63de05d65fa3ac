// ICMP through a router stack in-process: echo replies and time exceeded.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "icmp_test_util.hpp"
#include "ip/echo_handler.hpp"
#include "ip/stack.hpp"
#include "ipstack_test_util.hpp"
#include "log_capture.hpp"
#include "wire/icmp_message.hpp"

using icmptest::EchoRequest;
using namespace iptest;

namespace {

// A router: if0 10.0.0.1/24 (peer a is 10.0.0.2), if1 10.1.0.1/24 (peer b is 10.1.0.2), with a
// route to 172.16.0.0/12 via b. The echo handler is installed as in the node.
struct Router {
  Peer a, b;
  std::unique_ptr<ip::IPStack> stack;
  Router() {
    ip::IPConfig c;
    c.Interfaces = {If("if0", "10.0.0.1", "10.0.0.0/24"), If("if1", "10.1.0.1", "10.1.0.0/24")};
    c.Neighbors = {{A("10.0.0.2"), a.Endpoint(), "if0"}, {A("10.1.0.2"), b.Endpoint(), "if1"}};
    c.StaticRoutes[P("172.16.0.0/12")] = A("10.1.0.2");
    stack = ip::IPStack::Initialize(c).value();
    ip::RegisterEchoHandler(*stack);
  }
  std::uint16_t Port(std::size_t i) { return StackPort(*stack, i); }
};

Bytes Str(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

Bytes Packet(const char* src, const char* dst, int protocol, int ttl, Bytes payload,
             int frag_off = 0) {
  auto p = iptest::NewPacket(A(src), A(dst), protocol, std::move(payload));
  p->Header.TTL = ttl;
  p->Header.FragOff = frag_off;
  return iptest::Wire(*p).value();
}

}  // namespace

TEST(IcmpStack, EchoRequestIsAnsweredFromTheAddressItWasSentTo) {
  Router r;
  // To the far interface's address: the reply leaves if0 but keeps 10.1.0.1 as its source.
  const Bytes request = EchoRequest(1, Str("ping data"));
  r.a.SendTo(r.Port(0), Packet("10.0.0.2", "10.1.0.1", wire::kIcmpProtocol, 64, request));
  const Bytes raw = r.a.Recv();
  auto reply = Parse(raw);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Header.Src, A("10.1.0.1"));
  EXPECT_EQ(reply->Header.Dst, A("10.0.0.2"));
  EXPECT_EQ(reply->Header.Protocol, wire::kIcmpProtocol);
  EXPECT_EQ(reply->Header.TTL, ip::kDefaultTTL);
  EXPECT_EQ(Bytes(reply->Payload.begin(), reply->Payload.end()), *wire::EchoReply(request));
}

TEST(IcmpStack, BrokenEchoRequestsGetNoAnswerAndLaterOnesDo) {
  Router r;
  LogCapture logs;
  Bytes bad = EchoRequest(1, Str("bad"));
  bad[9] ^= 1;
  r.a.SendTo(r.Port(0), Packet("10.0.0.2", "10.0.0.1", wire::kIcmpProtocol, 64, bad));
  r.a.SendTo(r.Port(0), Packet("10.0.0.2", "10.0.0.1", wire::kIcmpProtocol, 64, Bytes{8, 0}));
  r.a.SendTo(r.Port(0), Packet("0.0.0.0", "10.0.0.1", wire::kIcmpProtocol, 64, EchoRequest(2, {})));
  r.a.SendTo(r.Port(0),
             Packet("10.0.0.2", "10.0.0.1", wire::kIcmpProtocol, 64, EchoRequest(3, {})));
  // Arrivals are handled in order, so the first answer is the one to the last request.
  const Bytes raw = r.a.Recv();
  auto reply = Parse(raw);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Payload[7], 3);
  EXPECT_EQ(logs.Count("Dropping ICMP message with invalid checksum"), 2);
}

TEST(IcmpStack, TimeExceededGoesToTheSourceFromTheArrivalInterface) {
  struct Case {
    const char* what;
    bool from_b;  // arrives on if1 instead of if0
    Bytes packet;
    const char* icmp_src;  // nullptr: no time exceeded
  };
  Bytes error_payload = wire::IcmpErrorMessage(wire::kTimeExceeded, 0, Bytes(20, 0x45), {});
  const Case cases[] = {
      {"forwarded test packet", false, Packet("10.0.0.2", "172.16.0.9", 0, 1, Bytes(30, 'x')),
       "10.0.0.1"},
      {"echo request to the router", false,
       Packet("10.0.0.2", "10.0.0.1", wire::kIcmpProtocol, 1, EchoRequest(5, Str("t"))),
       "10.0.0.1"},
      {"arrived on if1, answered via if0", true, Packet("10.0.0.2", "172.16.0.9", 17, 1, {1, 2}),
       "10.1.0.1"},
      {"TTL 0", false, Packet("10.0.0.2", "172.16.0.9", 0, 0, Bytes(9, 'y')), "10.0.0.1"},
      {"an ICMP error", false, Packet("10.0.0.2", "172.16.0.9", 1, 1, error_payload), nullptr},
      {"ICMP without a type", false, Packet("10.0.0.2", "172.16.0.9", 1, 1, {}), nullptr},
      {"from 0.0.0.0", false, Packet("0.0.0.0", "172.16.0.9", 0, 1, {1}), nullptr},
      {"from broadcast", false, Packet("255.255.255.255", "172.16.0.9", 0, 1, {1}), nullptr},
      {"later fragment", false, Packet("10.0.0.2", "172.16.0.9", 0, 1, {1}, 185), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Router r;
    (c.from_b ? r.b : r.a).SendTo(r.Port(c.from_b ? 1 : 0), c.packet);
    // A marker behind it. Arrivals on one interface are handled in order, so once the marker
    // is answered a time exceeded for an if0 arrival would have come; one for an if1 arrival
    // may come either side of the marker's reply.
    r.a.SendTo(r.Port(0),
               Packet("10.0.0.2", "10.0.0.1", wire::kIcmpProtocol, 64, EchoRequest(9, {})));
    std::vector<Bytes> time_exceeded;
    bool marker = false;
    while (!marker || (c.icmp_src != nullptr && time_exceeded.empty())) {
      const Bytes raw = r.a.Recv();
      ASSERT_FALSE(raw.empty()) << "marker " << marker;
      const auto p = Parse(raw);
      ASSERT_TRUE(p);
      ASSERT_EQ(p->Header.Protocol, wire::kIcmpProtocol);
      marker = marker || p->Payload[0] == wire::kEchoReply;
      if (p->Payload[0] != wire::kEchoReply) time_exceeded.push_back(raw);
    }
    if (c.icmp_src == nullptr) {
      EXPECT_TRUE(time_exceeded.empty());
      continue;
    }
    ASSERT_EQ(time_exceeded.size(), 1u);
    const auto got = Parse(time_exceeded[0]);
    const Bytes m(got->Payload.begin(), got->Payload.end());
    EXPECT_EQ(got->Header.Src, A(c.icmp_src));
    EXPECT_EQ(got->Header.Dst, A("10.0.0.2"));
    ASSERT_EQ(m[0], wire::kTimeExceeded);
    EXPECT_EQ(m[1], 0);
    EXPECT_TRUE(wire::IsValidIcmp(m));
    // The quote is the datagram as it arrived: header (TTL and checksum untouched), 8 bytes.
    const std::size_t quoted = std::min<std::size_t>(c.packet.size(), 28);
    EXPECT_EQ(Bytes(m.begin() + 8, m.end()), Bytes(c.packet.begin(), c.packet.begin() + quoted));
  }
}
