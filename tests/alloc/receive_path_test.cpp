// The receive path allocates nothing per arriving datagram: counted with an operator new of this
// program's own (so it is built without sanitizers, which bring theirs).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "ip/packet.hpp"
#include "tcp/conn.hpp"
#include "tcp/node_info.hpp"
#include "tcp/table.hpp"
#include "util/netaddr.hpp"
#include "wire/tcp_segment.hpp"

namespace {
std::atomic<long> allocations{0};
}  // namespace

void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n != 0 ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

constexpr std::uint32_t kLocalIP = 0x0A000001;   // 10.0.0.1
constexpr std::uint32_t kRemoteIP = 0x0A000002;  // 10.0.0.2
constexpr std::uint16_t kLocalPort = 9999;
constexpr std::uint16_t kRemotePort = 4000;
constexpr std::uint32_t kSegment = 1360;

// The whole IPv4 datagram of the peer's in-order data segment at seq.
std::shared_ptr<std::vector<std::uint8_t>> Datagram(std::uint32_t seq) {
  std::vector<std::uint8_t> tcp(wire::kTcpHeaderLen + kSegment, static_cast<std::uint8_t>(seq));
  wire::TCPHeaderFields h;
  h.SrcPort = kRemotePort;
  h.DstPort = kLocalPort;
  h.SeqNum = seq;
  h.AckNum = 1001;
  h.Flags = wire::kAck;
  h.WindowSize = 65535;
  wire::EncodeTcpSegment(h, {}, util::Addr::V4(kRemoteIP).As4(), util::Addr::V4(kLocalIP).As4(),
                         tcp);
  ip::IPPacket p =
      ip::MakePacket(util::Addr::V4(kRemoteIP), util::Addr::V4(kLocalIP), wire::kTcpProtocol, tcp);
  p.Header.TTL = 16;
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(wire::kIpv4HeaderLen);
  EXPECT_TRUE(p.MarshalHeader(*bytes));
  bytes->insert(bytes->end(), tcp.begin(), tcp.end());
  return bytes;
}

TEST(ReceivePath, AnArrivingInOrderSegmentAllocatesNothing) {
  tcp::NodeInfo node{nullptr};
  const tcp::SocketIdentifier id{kLocalIP, kLocalPort, kRemoteIP, kRemotePort};
  auto conn = std::make_shared<tcp::VTCPConn>(node.Table().GetNewSID(), id, 1000);
  node.Loop->Call([&] {
    tcp::Outbox out;
    conn->M.Open(node.Loop->Now(), out);
    wire::TcpPacket synack;
    synack.Header = {kRemotePort,         kLocalPort,    5000,  1001,
                     wire::kTcpHeaderLen, wire::kSynAck, 65535, 0};
    conn->M.Segment(synack, node.Loop->Now(), out);
  });
  ASSERT_EQ(conn->State(), tcp::SocketState::Established);
  ASSERT_TRUE(node.Table().AddConn(conn));

  // Most of a window, nothing read: the receive ring reaches its size in the first turn.
  constexpr int kWarmUp = 30, kCounted = 15;
  std::vector<std::shared_ptr<std::vector<std::uint8_t>>> datagrams;
  for (int i = 0; i < kWarmUp + kCounted; ++i) datagrams.push_back(Datagram(5001 + i * kSegment));
  const auto arrive = [&](int i) {
    ip::IPPacket packet;  // as the interface's reader has it: on the stack
    ASSERT_TRUE(ip::ParsePacketInto(packet, nullptr, *datagrams[i], datagrams[i]));
    node.TCPPacketHandler(packet);
  };
  node.Loop->Call([&] {
    for (int i = 0; i < kWarmUp; ++i) arrive(i);
  });
  long counted = -1;
  node.Loop->Call([&] {
    const long before = allocations.load();
    for (int i = kWarmUp; i < kWarmUp + kCounted; ++i) arrive(i);
    counted = allocations.load() - before;
  });
  EXPECT_EQ(conn->M.Data().RcvNxt.Raw(), 5001 + (kWarmUp + kCounted) * kSegment);
  EXPECT_EQ(counted, 0);
}

}  // namespace
