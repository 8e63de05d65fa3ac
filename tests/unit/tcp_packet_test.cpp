#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "tcp/node_info.hpp"
#include "wire/tcp_segment.hpp"

using namespace wire;

namespace {

const Addr4 kA = {10, 0, 0, 1};
const Addr4 kB = {10, 0, 0, 2};

TCPHeaderFields Header(std::uint16_t src_port, std::uint16_t dst_port, std::uint32_t seq,
                       std::uint32_t ack, std::uint8_t flags, std::uint16_t window) {
  TCPHeaderFields h;
  h.SrcPort = src_port;
  h.DstPort = dst_port;
  h.SeqNum = seq;
  h.AckNum = ack;
  h.DataOffset = kTcpHeaderLen;
  h.Flags = flags;
  h.WindowSize = window;
  return h;
}

std::shared_ptr<std::vector<std::uint8_t>> Bytes(std::vector<std::uint8_t> v) {
  return std::make_shared<std::vector<std::uint8_t>>(std::move(v));
}

}  // namespace

TEST(TcpPacket, SynEncodesWithKnownChecksum) {
  TcpPacket p;
  p.Header = Header(1024, 80, 0, 0, kSyn, 65535);
  EXPECT_EQ(p.Header.Checksum, 0);
  p.Header.Checksum = ComputeTCPChecksum(p.Header, kA, kB, {});
  EXPECT_EQ(p.Header.Checksum, 0x9790);
  const std::vector<std::uint8_t> want = {0x04, 0x00, 0x00, 0x50, 0,    0,    0,    0,    0, 0,
                                          0,    0,    0x50, 0x02, 0xFF, 0xFF, 0x97, 0x90, 0, 0};
  EXPECT_EQ(MarshalTcpPacket(p), want);
  EXPECT_TRUE(VerifyTCPSegment(want, kA, kB));
  EXPECT_FALSE(VerifyTCPSegment(want, kA, Addr4{10, 0, 0, 3}));
}

TEST(TcpPacket, OddPayloadIsPaddedForTheSumOnly) {
  const std::vector<std::uint8_t> abc = {'a', 'b', 'c'};
  TcpPacket p;
  p.Header = Header(1024, 80, 1, 1, kAck, 65535);
  p.Header.Checksum = ComputeTCPChecksum(p.Header, kA, kB, abc);
  EXPECT_EQ(p.Header.Checksum, 0xD31A);
  p.Payload = abc;
  const auto wire = MarshalTcpPacket(p);
  ASSERT_EQ(wire.size(), 23u);
  EXPECT_EQ(std::vector<std::uint8_t>(wire.begin() + 20, wire.end()), abc);
  EXPECT_TRUE(VerifyTCPSegment(wire, kA, kB));
}

TEST(TcpPacket, ChecksumOfLongPayloadMatchesBytewiseSum) {
  std::vector<std::uint8_t> payload(1361);
  for (std::size_t i = 0; i < payload.size(); ++i)
    payload[i] = static_cast<std::uint8_t>(i * 31 + 7);
  TCPHeaderFields h = Header(5000, 6000, 0xDEADBEEF, 0x01020304, kFinAck, 1234);
  // Reference: plain big-endian word sum over pseudo-header, header and padded payload.
  TcpPacket p{h, nullptr, payload, std::nullopt};
  std::vector<std::uint8_t> all = {10, 0, 0, 1, 10, 0, 0, 2, 0, 6};
  const std::size_t len = 20 + payload.size();
  all.push_back(static_cast<std::uint8_t>(len >> 8));
  all.push_back(static_cast<std::uint8_t>(len));
  const auto wire = MarshalTcpPacket(p);
  all.insert(all.end(), wire.begin(), wire.end());
  all.push_back(0);
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < all.size(); i += 2) sum += (all[i] << 8) | all[i + 1];
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  EXPECT_EQ(ComputeTCPChecksum(h, kA, kB, payload), static_cast<std::uint16_t>(~sum));
}

TEST(TcpPacket, DecodeSkipsOptionsAndShares) {
  auto raw = Bytes({0x04, 0x00, 0x00, 0x50, 0,    0,    0,    7, 0, 0, 0, 9,   0x61,
                    0x12, 0x12, 0x34, 0xAB, 0xCD, 0x55, 0x55, 1, 2, 3, 4, 'x', 'y'});
  auto p = UnmarshalTcpPacket(*raw, raw);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Header.SrcPort, 1024);
  EXPECT_EQ(p->Header.DstPort, 80);
  EXPECT_EQ(p->Header.SeqNum, 7u);
  EXPECT_EQ(p->Header.AckNum, 9u);
  EXPECT_EQ(p->Header.DataOffset, 24);
  EXPECT_EQ(p->Header.Flags, kSynAck);
  EXPECT_EQ(p->Header.WindowSize, 0x1234);
  EXPECT_EQ(p->Header.Checksum, 0xABCD);
  ASSERT_EQ(p->Payload.size(), 2u);
  EXPECT_EQ(p->Payload.data(), raw->data() + 24);  // a view, not a copy
  EXPECT_EQ(p->Storage, raw);

  // Re-encoding keeps the first 18 bytes except the reserved nibble; urgent pointer is 0.
  const auto again = MarshalTcpPacket(TcpPacket{p->Header, nullptr, {}, std::nullopt});
  for (int i = 0; i < 18; ++i) {
    if (i == 12) continue;
    EXPECT_EQ(again[i], (*raw)[i]) << i;
  }
  EXPECT_EQ(again[12], 0x60);
  EXPECT_EQ(again[18], 0);
  EXPECT_EQ(again[19], 0);
}

TEST(TcpPacket, RejectsMalformedSegments) {
  struct Case {
    const char* name;
    std::size_t size;
    std::uint8_t offset_byte;
  };
  const Case cases[] = {
      {"empty", 0, 0x50},     {"19 bytes", 19, 0x50},        {"offset 16", 40, 0x40},
      {"offset 0", 40, 0x00}, {"offset past end", 40, 0xF0}, {"offset one word past end", 20, 0x60},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> raw(c.size, 0);
    if (raw.size() > 12) raw[12] = c.offset_byte;
    EXPECT_FALSE(UnmarshalTcpPacket(raw, nullptr)) << c.name;
  }
  std::vector<std::uint8_t> exact(20, 0);
  exact[12] = 0x50;
  auto p = UnmarshalTcpPacket(exact, nullptr);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->Payload.empty());
}

TEST(TcpPacket, MssOptionIsFoundAmongOtherOptionsAndMalformedListsAreSurvived) {
  struct Case {
    std::vector<std::uint8_t> options;
    std::optional<std::uint16_t> mss;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{2, 4, 0x05, 0xb4}, 1460},
      {{1, 1, 2, 4, 0x02, 0x18, 0, 0}, 536},                     // padding first
      {{4, 2, 8, 10, 0, 0, 0, 1, 0, 0, 0, 0, 2, 4, 1, 0}, 256},  // after SACK-ok, timestamps
      {{0, 0, 2, 4, 1, 0, 0, 0}, std::nullopt},                  // after the end of the list
      {{8, 0, 2, 4, 1, 0, 0, 0}, std::nullopt},                  // a length below 2 ends it
      {{8, 40, 2, 4, 1, 0, 0, 0}, std::nullopt},                 // a length past the header
      {{2, 3, 5, 0}, std::nullopt},                              // MSS of the wrong length
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> wire(20, 0);
    wire[12] = static_cast<std::uint8_t>(((20 + c.options.size()) / 4) << 4);
    wire.insert(wire.end(), c.options.begin(), c.options.end());
    wire.push_back('d');
    const auto p = UnmarshalTcpPacket(wire, nullptr);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Mss, c.mss) << ::testing::PrintToString(c.options);
    EXPECT_EQ(p->Payload.size(), 1u);
  }
}

TEST(TcpPacket, AnnouncedMssMakesA24ByteHeaderWithAValidChecksum) {
  TcpPacket p;
  p.Header = Header(80, 1024, 7, 8, kSynAck, 65535);
  p.Header.DataOffset = kTcpHeaderLen + kMssOptionLen;
  p.Mss = 1360;
  const auto option = MssOption(1360);
  p.Header.Checksum = ComputeTCPChecksum(p.Header, kA, kB, option);
  const auto wire = MarshalTcpPacket(p);
  ASSERT_EQ(wire.size(), 24u);
  EXPECT_EQ(wire[12], 0x60);
  EXPECT_EQ(std::vector<std::uint8_t>(wire.begin() + 20, wire.end()),
            (std::vector<std::uint8_t>{2, 4, 0x05, 0x50}));
  EXPECT_TRUE(VerifyTCPSegment(wire, kA, kB));
  EXPECT_EQ(UnmarshalTcpPacket(wire, nullptr)->Mss, 1360);
}
