// The IP layer in-process, on real loopback sockets: the test plays the neighbours with plain
// UDP sockets.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ip/stack.hpp"
#include "ipstack_test_util.hpp"
#include "log_capture.hpp"
#include "shell/ip_commands.hpp"

using namespace std::chrono_literals;
using ip::IPConfig;
using ip::IPPacket;
using ip::IPStack;

using namespace iptest;

namespace {

struct Delivered {
  util::Addr src, dst;
  int ttl = 0;
  int protocol = 0;
  std::string data;
};

// Records deliveries of one protocol; the test waits for them.
struct Recorder {
  std::mutex mtx;
  std::condition_variable cv;
  std::deque<Delivered> got;
  ip::PacketHandler Handler() {
    return [this](IPPacket& p) {
      {
        std::lock_guard<std::mutex> g(mtx);
        got.push_back(Delivered{p.Header.Src, p.Header.Dst, p.Header.TTL, p.Header.Protocol,
                                std::string(p.Payload.begin(), p.Payload.end())});
      }
      cv.notify_all();
      return util::Result<void>();
    };
  }
  bool Next(Delivered& d, std::chrono::milliseconds t = 5s) {
    std::unique_lock<std::mutex> lk(mtx);
    if (!cv.wait_for(lk, t, [&] { return !got.empty(); })) return false;
    d = std::move(got.front());
    got.pop_front();
    return true;
  }
};

// if0 10.0.0.1/24 with neighbour 10.0.0.2 (peer), default route via 10.0.0.2.
struct OneLink {
  Peer peer;
  std::unique_ptr<IPStack> stack;
  explicit OneLink(bool default_route = true) {
    IPConfig c;
    c.Interfaces.push_back(If("if0", "10.0.0.1", "10.0.0.0/24"));
    c.Neighbors.push_back({A("10.0.0.2"), peer.Endpoint(), "if0"});
    if (default_route) c.StaticRoutes[P("0.0.0.0/0")] = A("10.0.0.2");
    stack = IPStack::Initialize(c).value();
  }
};

}  // namespace

TEST(IPStack, SendToNeighbourEmitsOneMarshalledDatagram) {
  OneLink n;
  const auto count = n.stack->Send(A("10.0.0.2"), 0, Bytes{'h', 'e', 'l', 'l', 'o'});
  ASSERT_TRUE(count) << count.error().Text();
  EXPECT_EQ(*count, 25);
  const Bytes got = n.peer.Recv();
  ASSERT_EQ(got.size(), 25u);
  const auto p = Parse(got);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Header.Src, A("10.0.0.1"));
  EXPECT_EQ(p->Header.Dst, A("10.0.0.2"));
  EXPECT_EQ(p->Header.TTL, 32);
  EXPECT_EQ(std::string(p->Payload.begin(), p->Payload.end()), "hello");

  // Through the default route; TTL as given.
  const auto c2 = n.stack->Send(A("192.0.2.9"), 6, 16, Bytes(100, 7));
  ASSERT_TRUE(c2);
  EXPECT_EQ(*c2, 120);
  const Bytes got2 = n.peer.Recv();
  const auto q = Parse(got2);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->Header.Src, A("10.0.0.1"));
  EXPECT_EQ(q->Header.Dst, A("192.0.2.9"));
  EXPECT_EQ(q->Header.TTL, 16);
  EXPECT_EQ(q->Header.Protocol, 6);

  EXPECT_EQ(n.stack->GetSourceAddrForDest(A("192.0.2.9")).value(), A("10.0.0.1"));
}

// A datagram made in place gets its header written into its headroom: on the wire, and to the
// node itself, it is the same packet as one whose bytes were copied behind a header.
TEST(IPStack, ADatagramMadeInPlaceLeavesAsTheSamePacket) {
  Recorder rec;
  OneLink n;
  n.stack->RegisterHandler(6, rec.Handler());
  const auto made = [](std::string_view text) {
    ip::PacketBuffer b(text.size());
    std::copy(text.begin(), text.end(), b.Transport().begin());
    return b;
  };
  ASSERT_TRUE(n.stack->Send(A("192.0.2.9"), 6, 16, Bytes{'c', 'o', 'p', 'y'}));
  const Bytes copied = n.peer.Recv();
  const auto count = n.stack->Send(A("192.0.2.9"), 6, 16, made("copy"));
  ASSERT_TRUE(count) << count.error().Text();
  EXPECT_EQ(*count, 24);
  EXPECT_EQ(n.peer.Recv(), copied);

  ASSERT_TRUE(n.stack->Send(A("10.0.0.1"), 6, 16, made("self")));
  Delivered d;
  ASSERT_TRUE(rec.Next(d, 0ms));
  EXPECT_EQ(d.src, A("10.0.0.1"));
  EXPECT_EQ(d.data, "self");
}

TEST(IPStack, SendToOwnAddressDeliversOnTheCallingTask) {
  Recorder rec;  // outlives the stack, whose task may still be calling it
  OneLink n;
  n.stack->RegisterHandler(0, rec.Handler());
  const auto count = n.stack->Send(A("10.0.0.1"), 0, Bytes{'h', 'e', 'l', 'l', 'o'});
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 25);
  Delivered d;
  ASSERT_TRUE(rec.Next(d, 0ms));  // already there when Send returned
  EXPECT_EQ(d.src, A("10.0.0.1"));
  EXPECT_EQ(d.ttl, 31);
  EXPECT_EQ(d.data, "hello");

  // TTL 1 to self: dropped on the sending task, the count is still reported.
  {
    LogCapture logs;
    const auto c1 = n.stack->Send(A("10.0.0.1"), 0, 1, Bytes{'x'});
    ASSERT_TRUE(c1);
    EXPECT_EQ(*c1, 21);
    EXPECT_EQ(logs.Count("Dropping packet with 0 TTL"), 1);
    EXPECT_FALSE(rec.Next(d, 0ms));
  }

  ASSERT_TRUE(n.stack->DisableInterface("if0"));
  const auto c3 = n.stack->Send(A("10.0.0.1"), 0, Bytes{'x'});
  ASSERT_FALSE(c3);
  EXPECT_EQ(c3.error().Text(),
            "Could not send packet to local IP 10.0.0.1:  interface if0 is down");
  // The source for a destination does not depend on the interface being up.
  EXPECT_EQ(n.stack->GetSourceAddrForDest(A("10.0.0.1")).value(), A("10.0.0.1"));
}

TEST(IPStack, PacketsSentToSelfWhileHandlingWaitForTheCurrentHandlingInOrder) {
  OneLink n;
  std::vector<std::string> events;  // touched on the loop; read after the send returned
  bool offLoop = false;
  n.stack->RegisterHandler(0, [&](ip::IPPacket& p) {
    const std::string text(p.Payload.begin(), p.Payload.end());
    offLoop |= !n.stack->Loop().InLoop();
    events.push_back("begin " + text);
    if (text == "first") {
      // Answers to self: handled after this handling ends, in the order sent.
      n.stack->Send(A("10.0.0.1"), 0, Bytes{'a'});
      n.stack->Send(A("10.0.0.1"), 0, Bytes{'b'});
    }
    events.push_back("end " + text);
    return util::Result<void>();
  });
  ASSERT_TRUE(n.stack->Send(A("10.0.0.1"), 0, Bytes{'f', 'i', 'r', 's', 't'}));
  EXPECT_FALSE(offLoop);
  EXPECT_EQ(events, (std::vector<std::string>{"begin first", "end first", "begin a", "end a",
                                              "begin b", "end b"}));
}

TEST(IPStack, SendFailuresAndDownInterface) {
  OneLink n(false);
  LogCapture logs;
  const auto c1 = n.stack->Send(A("192.0.2.1"), 0, Bytes{'x'});
  ASSERT_FALSE(c1);
  EXPECT_EQ(c1.error(), ip::ErrNoRoute);
  const auto src = n.stack->GetSourceAddrForDest(A("192.0.2.1"));
  ASSERT_FALSE(src);
  EXPECT_EQ(src.error(), ip::ErrNoRoute);

  // On the link but not a configured neighbour.
  const auto c3 = n.stack->Send(A("10.0.0.3"), 0, Bytes{'x'});
  ASSERT_FALSE(c3);
  EXPECT_EQ(c3.error().Text(),
            "Destination VIP 10.0.0.3 is not a known neighbor, cannot find UDP address");
  EXPECT_NE(logs.Text().find("Dropping packet"), std::string::npos);

  // Down: nothing leaves, and that is no error for the caller.
  ASSERT_TRUE(n.stack->DisableInterface("if0"));
  const auto c4 = n.stack->Send(A("10.0.0.2"), 0, Bytes{'x'});
  ASSERT_TRUE(c4);
  EXPECT_EQ(*c4, 0);
  EXPECT_EQ(logs.Count("Interface is down, dropping packet"), 1);
  EXPECT_TRUE(n.peer.Recv(100ms).empty());
  ASSERT_TRUE(n.stack->EnableInterface("if0"));
  EXPECT_EQ(n.stack->Send(A("10.0.0.2"), 0, Bytes{'x'}).value(), 21);
  EXPECT_EQ(n.peer.Recv().size(), 21u);

  EXPECT_EQ(n.stack->EnableInterface("if9").error().Text(), "Interface if9 not found");
  EXPECT_EQ(n.stack->DisableInterface("").error().Text(), "Interface  not found");
  EXPECT_EQ(logs.Count("Enabling interface"), 1);
  EXPECT_EQ(logs.Count("Disabling interface"), 1);
}

TEST(IPStack, ArrivingPacketsAreDeliveredByProtocolAfterTheTTLCheck) {
  Recorder test, tcp, other;
  OneLink n;
  n.stack->RegisterHandler(0, test.Handler());
  LogCapture logs;
  const std::uint16_t port = StackPort(*n.stack, 0);

  n.peer.SendTo(port, Datagram("10.0.0.2", "10.0.0.1", 0, 1, "dies"));
  n.peer.SendTo(port, Datagram("10.0.0.2", "10.0.0.1", 17, 9, "udp"));
  n.peer.SendTo(port, Datagram("10.0.0.2", "10.0.0.1", 0, 9, "first"));
  Delivered d;
  ASSERT_TRUE(test.Next(d));
  EXPECT_EQ(d.data, "first");
  EXPECT_EQ(d.ttl, 8);
  EXPECT_EQ(d.src, A("10.0.0.2"));
  EXPECT_EQ(logs.Count("Dropping packet with 0 TTL"), 1);
  EXPECT_EQ(logs.Count("No handler found for protocol 17"), 1);

  // A handler registered later is used for the next packet; a re-registration replaces it.
  n.stack->RegisterHandler(6, tcp.Handler());
  n.peer.SendTo(port, Datagram("10.0.0.2", "10.0.0.1", 6, 16, "seg"));
  ASSERT_TRUE(tcp.Next(d));
  EXPECT_EQ(d.protocol, 6);
  n.stack->RegisterHandler(6, other.Handler());
  n.peer.SendTo(port, Datagram("10.0.0.2", "10.0.0.1", 6, 16, "seg2"));
  ASSERT_TRUE(other.Next(d));
  EXPECT_EQ(d.data, "seg2");
  EXPECT_FALSE(tcp.Next(d, 0ms));
}

TEST(IPStack, MalformedDatagramsAreDroppedAndTheReaderGoesOn) {
  Recorder rec;  // outlives the stack, whose task may still be calling it
  OneLink n;
  n.stack->RegisterHandler(0, rec.Handler());
  LogCapture logs;
  const std::uint16_t port = StackPort(*n.stack, 0);
  Bytes bad = Datagram("10.0.0.2", "10.0.0.1", 0, 9, "x");
  bad[8] ^= 1;
  n.peer.SendTo(port, Bytes(10, 0x45));
  n.peer.SendTo(port, bad);
  n.peer.SendTo(port, Bytes{});
  // 1600 bytes announcing 1600: read as 1500, so cut, and dropped.
  Bytes big = Datagram("10.0.0.2", "10.0.0.1", 0, 9, std::string(1580, 'z'));
  n.peer.SendTo(port, big);
  n.peer.SendTo(port, Datagram("10.0.0.2", "10.0.0.1", 0, 9, "after"));
  Delivered d;
  ASSERT_TRUE(rec.Next(d));
  EXPECT_EQ(d.data, "after");
  const std::string t = logs.Text();
  EXPECT_EQ(logs.Count("Dropping packet with malformed header"), 3) << t;
  EXPECT_EQ(logs.Count("malformed header error=header too short interface=if0"), 2) << t;
  EXPECT_EQ(logs.Count("malformed header error=Invalid checksum interface=if0"), 1) << t;
  EXPECT_EQ(logs.Count("Dropping cut packet"), 1) << t;
}

TEST(IPStack, DownInterfaceDropsArrivalsButOwnAddressesStayReachable) {
  // if0 10.0.0.1/24 (peer a), if1 10.1.0.1/24 (peer b).
  Peer a, b;
  Recorder rec;
  IPConfig c;
  c.Interfaces = {If("if0", "10.0.0.1", "10.0.0.0/24"), If("if1", "10.1.0.1", "10.1.0.0/24")};
  c.Neighbors = {{A("10.0.0.2"), a.Endpoint(), "if0"}, {A("10.1.0.2"), b.Endpoint(), "if1"}};
  auto stack = IPStack::Initialize(c).value();
  stack->RegisterHandler(0, rec.Handler());
  LogCapture logs;

  ASSERT_TRUE(stack->DisableInterface("if1"));
  a.SendTo(StackPort(*stack, 0), Datagram("10.0.0.2", "10.1.0.1", 0, 9, "to if1 via if0"));
  Delivered d;
  ASSERT_TRUE(rec.Next(d));
  EXPECT_EQ(d.data, "to if1 via if0");

  b.SendTo(StackPort(*stack, 1), Datagram("10.1.0.2", "10.1.0.1", 0, 9, "lost"));
  ASSERT_TRUE(a.Recv(0ms).empty());
  // Forwarded out through the down interface: only the link's line.
  a.SendTo(StackPort(*stack, 0), Datagram("10.0.0.2", "10.1.0.2", 0, 9, "fwd"));
  // A marker packet after both proves they were processed.
  a.SendTo(StackPort(*stack, 0), Datagram("10.0.0.2", "10.0.0.1", 0, 9, "marker"));
  ASSERT_TRUE(rec.Next(d));
  EXPECT_EQ(d.data, "marker");
  EXPECT_EQ(logs.Count("Interface is down, dropping packet"), 1);
  EXPECT_TRUE(b.Recv(100ms).empty());

  ASSERT_TRUE(stack->EnableInterface("if1"));
  b.SendTo(StackPort(*stack, 1), Datagram("10.1.0.2", "10.1.0.1", 0, 9, "back"));
  ASSERT_TRUE(rec.Next(d));
  EXPECT_EQ(d.data, "back");
  // The packet sent while if1 was down came in while down and was dropped by the reader; it
  // may have been read before or after the marker, so only the count is checked.
  EXPECT_TRUE(logs.Count("Dropping packet on disabled link") == 1);
}

TEST(IPStack, ForwardsWithDecrementedTTLAndFreshChecksum) {
  Peer a, b;
  IPConfig c;
  c.Interfaces = {If("if0", "10.0.0.1", "10.0.0.0/24"), If("if1", "10.1.0.1", "10.1.0.0/24")};
  c.Neighbors = {{A("10.0.0.2"), a.Endpoint(), "if0"}, {A("10.1.0.2"), b.Endpoint(), "if1"}};
  c.StaticRoutes[P("172.16.0.0/12")] = A("10.1.0.2");
  auto stack = IPStack::Initialize(c).value();
  LogCapture logs;

  a.SendTo(StackPort(*stack, 0), Datagram("10.0.0.2", "172.16.3.4", 0, 9, "through"));
  const Bytes got = b.Recv();
  const auto p = Parse(got);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Header.Src, A("10.0.0.2"));  // the source stays
  EXPECT_EQ(p->Header.Dst, A("172.16.3.4"));
  EXPECT_EQ(p->Header.TTL, 8);
  EXPECT_EQ(std::string(p->Payload.begin(), p->Payload.end()), "through");

  a.SendTo(StackPort(*stack, 0), Datagram("10.0.0.2", "192.0.2.1", 0, 9, "nowhere"));
  a.SendTo(StackPort(*stack, 0), Datagram("10.0.0.2", "172.16.3.4", 0, 1, "expired"));
  a.SendTo(StackPort(*stack, 0), Datagram("10.0.0.2", "172.16.3.5", 0, 9, "marker"));
  ASSERT_FALSE(b.Recv().empty());
  EXPECT_EQ(logs.Count("Dropping packet, could not forward to 192.0.2.1, reason: No match found "
                       "in forwarding table"),
            1);
  EXPECT_EQ(logs.Count("Dropping packet with 0 TTL"), 1);
}

TEST(IPStack, ABurstIsForwardedWholeAndInOrderToEveryNeighbour) {
  // Datagrams read together leave together; whatever the batching, each one arrives, in the
  // order sent, at the neighbour its route names.
  Peer a, b, c;
  IPConfig cfg;
  cfg.Interfaces = {If("if0", "10.0.0.1", "10.0.0.0/24"), If("if1", "10.1.0.1", "10.1.0.0/24")};
  cfg.Neighbors = {{A("10.0.0.2"), a.Endpoint(), "if0"},
                   {A("10.1.0.2"), b.Endpoint(), "if1"},
                   {A("10.1.0.3"), c.Endpoint(), "if1"}};
  auto stack = IPStack::Initialize(cfg).value();
  constexpr int kBurst = 150;  // more than one read batch and more than one write batch
  for (int i = 0; i < kBurst; ++i) {
    const char* dst = i % 3 == 0 ? "10.1.0.3" : "10.1.0.2";
    a.SendTo(StackPort(*stack, 0), Datagram("10.0.0.2", dst, 0, 9, std::to_string(i)));
  }
  std::vector<int> atB, atC;
  for (int i = 0; i < kBurst; ++i) {
    Peer& to = i % 3 == 0 ? c : b;
    const Bytes got = to.Recv();
    ASSERT_FALSE(got.empty()) << "datagram " << i << " lost";
    const auto p = Parse(got);
    ASSERT_TRUE(p);
    (i % 3 == 0 ? atC : atB)
        .push_back(std::stoi(std::string(p->Payload.begin(), p->Payload.end())));
  }
  std::vector<int> wantB, wantC;
  for (int i = 0; i < kBurst; ++i) (i % 3 == 0 ? wantC : wantB).push_back(i);
  EXPECT_EQ(atB, wantB);
  EXPECT_EQ(atC, wantC);
}

TEST(IPStack, StaticRouteToOwnAddressLoopsUntilTheTTLRunsOut) {
  Peer a;
  IPConfig c;
  c.Interfaces = {If("if0", "10.0.0.1", "10.0.0.0/24")};
  c.StaticRoutes[P("192.0.2.0/24")] = A("10.0.0.1");
  auto stack = IPStack::Initialize(c).value();
  LogCapture logs;
  const auto count = stack->Send(A("192.0.2.7"), 0, Bytes{'l'});
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 21);
  EXPECT_EQ(logs.Count("Dropping packet with 0 TTL"), 1);
}

TEST(IPStack, ListingsWithoutInterfacesPrintOnlyHeaders) {
  auto stack = IPStack::Initialize(IPConfig{}).value();
  EXPECT_EQ(shell::InterfaceListing(stack->InterfaceRows()) +
                shell::NeighborListing(stack->NeighborRows()) +
                shell::RouteListing(stack->RouteRows()),
            "Name  Addr/Prefix State\n"
            "Iface          VIP          UDPAddr\n"
            "T       Prefix   Next hop Cost\n");
}
