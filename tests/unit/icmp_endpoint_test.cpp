// The node's own ICMP: answers to its echo requests reach the conversation that sent them;
// errors about its other traffic become warning records.
#include "ip/icmp_endpoint.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "icmp_test_util.hpp"
#include "ip/stack.hpp"
#include "ipstack_test_util.hpp"
#include "log_capture.hpp"
#include "wire/icmp_message.hpp"

using namespace iptest;

namespace {

// A host 10.0.0.1/24 with neighbour a (10.0.0.2) and its ICMP endpoint.
struct Host {
  Peer a;
  std::unique_ptr<ip::IPStack> stack;
  std::unique_ptr<ip::IcmpEndpoint> icmp;
  std::mutex mtx;
  std::vector<ip::IcmpAnswer> answers;
  Host() {
    ip::IPConfig c;
    c.Interfaces = {If("if0", "10.0.0.1", "10.0.0.0/24")};
    c.Neighbors = {{A("10.0.0.2"), a.Endpoint(), "if0"}};
    stack = ip::IPStack::Initialize(c).value();
    icmp = std::make_unique<ip::IcmpEndpoint>(*stack, 16);
  }
  std::uint16_t Open() {
    std::uint16_t id = 0;
    stack->Loop().Call([&] {
      id = icmp->Open([this](const ip::IcmpAnswer& answer) {
        std::lock_guard<std::mutex> g(mtx);
        answers.push_back(answer);
      });
    });
    return id;
  }
  // Arrivals are handled in order: once the peer's echo request is answered, everything it
  // sent before has been taken.
  void Arrive(const Bytes& datagram) {
    a.SendTo(StackPort(*stack, 0), datagram);
    a.SendTo(StackPort(*stack, 0),
             Packet("10.0.0.2", "10.0.0.1", wire::kIcmpProtocol, 64, icmptest::EchoRequest(9, {})));
    ASSERT_FALSE(a.Recv().empty());
  }
  static Bytes Packet(const char* src, const char* dst, int protocol, int ttl, Bytes payload) {
    auto p = NewPacket(A(src), A(dst), protocol, std::move(payload));
    p->Header.TTL = ttl;
    return Wire(*p).value();
  }
};

// Time exceeded from 10.0.0.2 about the datagram `quoted` (as it arrived there, TTL 1).
Bytes TimeExceededAbout(const Bytes& quoted) {
  const std::span<const std::uint8_t> all(quoted);
  const Bytes error =
      wire::IcmpErrorMessage(wire::kTimeExceeded, 0, all.first(20), all.subspan(20));
  return Host::Packet("10.0.0.2", "10.0.0.1", wire::kIcmpProtocol, 64, error);
}

TEST(IcmpEndpoint, RepliesAndErrorsGoToTheConversationOfTheirIdentifier) {
  Host h;
  const std::uint16_t id = h.Open();
  Bytes reply = icmptest::EchoRequest(4, {1, 2, 3});
  reply[0] = wire::kEchoReply;
  reply[4] = static_cast<std::uint8_t>(id >> 8);
  reply[5] = static_cast<std::uint8_t>(id);
  icmptest::FixChecksum(reply);
  h.Arrive(Host::Packet("10.0.0.2", "10.0.0.1", wire::kIcmpProtocol, 31, reply));
  h.Arrive(TimeExceededAbout(Host::Packet("10.0.0.1", "10.9.0.1", wire::kIcmpProtocol, 1,
                                          wire::EchoRequest(id, 5, Bytes(56, 0)))));
  // Someone else's echo request quoted: not this node's business.
  h.Arrive(TimeExceededAbout(
      Host::Packet("10.0.0.7", "10.9.0.1", wire::kIcmpProtocol, 1, wire::EchoRequest(id, 6, {}))));
  std::lock_guard<std::mutex> g(h.mtx);
  ASSERT_EQ(h.answers.size(), 2u);
  EXPECT_TRUE(h.answers[0].IsReply);
  EXPECT_EQ(h.answers[0].Seq, 4);
  EXPECT_EQ(h.answers[0].Ttl, 31);
  EXPECT_EQ(h.answers[0].Bytes, 11u);
  EXPECT_FALSE(h.answers[1].IsReply);
  EXPECT_EQ(h.answers[1].Seq, 5);
  EXPECT_EQ(h.answers[1].Type, wire::kTimeExceeded);
  EXPECT_EQ(h.answers[1].From, A("10.0.0.2"));
}

TEST(IcmpEndpoint, ErrorsAboutOtherTrafficAreWarnedOncePerDestination) {
  Host h;
  LogCapture logs;
  // A TCP segment's first eight bytes: ports 1024 -> 80, then the sequence number.
  const Bytes segment{0x04, 0x00, 0x00, 0x50, 0, 0, 0, 1};
  for (int i = 0; i < 3; ++i) {
    h.Arrive(TimeExceededAbout(Host::Packet("10.0.0.1", "10.9.0.1", 6, 1, segment)));
  }
  EXPECT_EQ(logs.Count("level=WARN msg=\"TCP segment's time to live ran out on the way: the path "
                       "is longer than 16 hops, the TTL of TCP segments\" from=10.0.0.2 "
                       "to=10.9.0.1:80\n"),
            1);
  h.Arrive(TimeExceededAbout(Host::Packet("10.0.0.1", "10.9.0.2", 0, 1, {'h', 'i'})));
  EXPECT_EQ(logs.Count("msg=\"ICMP error about the node's traffic: Time to live exceeded\" "
                       "from=10.0.0.2 to=10.9.0.2 protocol=test ttl=1\n"),
            1);
}

}  // namespace
