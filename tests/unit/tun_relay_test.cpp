/*
 * Drives a TunRelay over real descriptors and checks where each packet comes out. The fixture
 * gives the relay one end of a socket pair as its kernel side and a loopback UDP socket as its
 * link side, while three more UDP sockets play the neighbours. A test writes a packet into a far
 * end, calls FromKernel or FromLink itself, and then reads the receiving sockets and the relay's
 * counters. The call has to sit between the write and the check, since the reads do not wait.
 */
#include "common/tun_relay.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <vector>

#include "common/udp.hpp"

namespace {

using linktools::RelayBuffer;
using linktools::RelayPeer;
using linktools::TunRelay;

util::Addr A(const char* text) {
  return *util::Addr::Parse(text);
}

// A 20-byte header and 8 bytes of payload. Only the version, the header length (5 words) and the
// destination are set, so version 4 gives a first byte of 0x45 and version 6 gives 0x65; checksum
// and total length stay zero.
std::vector<std::uint8_t> PacketTo(const char* dst, std::uint8_t version = 4) {
  std::vector<std::uint8_t> p(28, 0);
  p[0] = static_cast<std::uint8_t>(version << 4 | 5);
  const std::uint32_t d = A(dst).V4Int();
  for (int i = 0; i < 4; ++i) p[16 + i] = static_cast<std::uint8_t>(d >> (24 - 8 * i));
  return p;
}

// Port 0 lets the system pick a free port, so runs side by side do not collide; Name finds out
// which it was.
int BoundUdp() {
  return *linktools::BindUdp(*util::AddrPort::Parse("127.0.0.1:0"));
}

sockaddr_in Name(int fd) {
  sockaddr_in sin{};
  socklen_t len = sizeof sin;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
  return sin;
}

// The device's link has three neighbours; the kernel side of the device is a datagram socket
// pair, one packet per read and write as a TUN device has.
class TunRelayTest : public testing::Test {
 protected:
  void SetUp() override {
    // Non-blocking, so reading a missing packet fails at once instead of hanging the test.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, kernel_), 0);
    udp_ = BoundUdp();
    std::vector<RelayPeer> peers;
    for (int i = 0; i < 3; ++i) {
      peer_fds_[i] = BoundUdp();
      peers.push_back({A(kPeers[i]), Name(peer_fds_[i])});
    }
    relay_ = std::make_unique<TunRelay>(kernel_[0], udp_, peers,
                                        std::vector<std::pair<util::Prefix, util::Addr>>{
                                            {*util::Prefix::Parse("10.9.0.0/16"), A(kPeers[1])},
                                            {*util::Prefix::Parse("0.0.0.0/0"), A(kPeers[0])}},
                                        nullptr, buffer_);
  }
  void TearDown() override {
    for (int fd : {kernel_[0], kernel_[1], udp_, peer_fds_[0], peer_fds_[1], peer_fds_[2]})
      close(fd);
  }

  // Which neighbours got a datagram (and that it holds the packet).
  std::array<bool, 3> Arrivals(const std::vector<std::uint8_t>& sent) {
    std::array<bool, 3> got{};
    for (int i = 0; i < 3; ++i) {
      // Larger than the 28 bytes sent, so a datagram that grew shows a wrong length instead of
      // being cut to fit.
      std::array<std::uint8_t, 100> in{};
      // With nothing waiting this returns -1, which never equals the sent size. One call takes one
      // datagram per neighbour, so a second copy would stay queued and spoil the next case.
      const ssize_t n = recv(peer_fds_[i], in.data(), in.size(), MSG_DONTWAIT);
      got[i] = n == static_cast<ssize_t>(sent.size()) &&
               std::equal(sent.begin(), sent.end(), in.begin());
    }
    return got;
  }

  static constexpr const char* kPeers[3] = {"10.0.0.2", "10.0.0.3", "10.0.0.4"};
  int kernel_[2] = {-1, -1};
  int udp_ = -1;
  int peer_fds_[3] = {-1, -1, -1};
  RelayBuffer buffer_;
  std::unique_ptr<TunRelay> relay_;
};

TEST_F(TunRelayTest, EachPacketGoesToTheNeighboursItIsFor) {
  struct Case {
    const char* dst;
    std::array<bool, 3> to;
  };
  for (const Case& c : {
           Case{"10.0.0.4", {false, false, true}},   // a neighbour itself
           Case{"10.9.3.1", {false, true, false}},   // the gateway of the longest prefix
           Case{"192.0.2.1", {true, false, false}},  // the default route's gateway
           Case{"224.0.0.9", {true, true, true}},    // multicast (RIP)
           Case{"10.0.0.255", {true, true, true}},   // the link's broadcast
           Case{"255.255.255.255", {true, true, true}},
       }) {
    const std::vector<std::uint8_t> packet = PacketTo(c.dst);
    ASSERT_EQ(write(kernel_[1], packet.data(), packet.size()), 28);
    relay_->FromKernel();
    EXPECT_EQ(Arrivals(packet), c.to) << c.dst;
  }
  EXPECT_EQ(relay_->to_link.ignored, 0u);
}

TEST_F(TunRelayTest, NonIPv4FromTheKernelIsCountedAndDropped) {
  const std::vector<std::uint8_t> packet = PacketTo("10.0.0.4", 6);
  ASSERT_EQ(write(kernel_[1], packet.data(), packet.size()), 28);
  relay_->FromKernel();
  EXPECT_EQ(Arrivals(packet), (std::array<bool, 3>{}));
  EXPECT_EQ(relay_->to_link.ignored, 1u);
  EXPECT_EQ(relay_->to_link.forwarded, 0u);
}

TEST_F(TunRelayTest, DatagramsFromTheLinkReachTheKernelOneByOne) {
  const sockaddr_in relay = Name(udp_);
  const std::vector<std::uint8_t> a = PacketTo("10.0.0.1"), junk(10, 0xff);
  // The junk (version 15 by its first byte) lies between two good packets to show that a bad one
  // does not end the loop.
  for (const auto* p : {&a, &junk, &a}) {
    ASSERT_EQ(sendto(peer_fds_[0], p->data(), p->size(), 0,
                     reinterpret_cast<const sockaddr*>(&relay), sizeof relay),
              static_cast<ssize_t>(p->size()));
  }
  relay_->FromLink();
  EXPECT_EQ(relay_->to_kernel.received, 3u);
  EXPECT_EQ(relay_->to_kernel.forwarded, 2u);
  EXPECT_EQ(relay_->to_kernel.ignored, 1u);  // not an IPv4 packet
  // Each read must give 28 bytes, not 56: packets are not joined on the way.
  for (int i = 0; i < 2; ++i) {
    std::array<std::uint8_t, 100> in{};
    EXPECT_EQ(read(kernel_[1], in.data(), in.size()), 28);
  }
}

}  // namespace
