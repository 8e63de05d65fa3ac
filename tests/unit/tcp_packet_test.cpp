/*
 * Exercises EncodeTcpSegment, UnmarshalTcpPacket and EncodeOptions on segments between two fixed
 * addresses. Most tests build a buffer through Encoded, then compare raw bytes, decode the buffer
 * again, or both. The addresses go into both directions because the checksum also covers a
 * pseudo-header that is not in the buffer. Expected checksums are either literal bytes or
 * recomputed by a separate plain sum, so an error shared by encoder and decoder would still show.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "wire/tcp_segment.hpp"

using namespace wire;

namespace {

const Addr4 kA = {10, 0, 0, 1};
const Addr4 kB = {10, 0, 0, 2};

// Data offset and checksum are not set here; the tests expect EncodeTcpSegment to work both out
// from the options, payload and addresses.
TCPHeaderFields Header(std::uint16_t src_port, std::uint16_t dst_port, std::uint32_t seq,
                       std::uint32_t ack, std::uint8_t flags, std::uint16_t window) {
  TCPHeaderFields h;
  h.SrcPort = src_port;
  h.DstPort = dst_port;
  h.SeqNum = seq;
  h.AckNum = ack;
  h.Flags = flags;
  h.WindowSize = window;
  return h;
}

// The segment from kA to kB: `h` and `options` encoded in front of `payload`.
std::shared_ptr<std::vector<std::uint8_t>> Encoded(const TCPHeaderFields& h,
                                                   const std::vector<std::uint8_t>& options,
                                                   const std::vector<std::uint8_t>& payload) {
  // Room for header and options comes first and the payload is appended before encoding, because
  // the checksum covers the payload bytes already in the buffer. The option length has to be a
  // multiple of 4, since the header length is stored in 32-bit words.
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(kTcpHeaderLen + options.size());
  bytes->insert(bytes->end(), payload.begin(), payload.end());
  EncodeTcpSegment(h, options, kA, kB, *bytes);
  return bytes;
}

}  // namespace

TEST(TcpPacket, SynEncodesWithKnownChecksum) {
  // The buffer's old contents do not matter: every header byte is written.
  auto wire = std::make_shared<std::vector<std::uint8_t>>(20, 0xEE);
  EncodeTcpSegment(Header(1024, 80, 0, 0, kSyn, 65535), {}, kA, kB, *wire);
  // The pseudo-header words add up to 0x141D (addresses 0x1403, protocol 6, length 20) and the
  // header words to 0x15451. The total 0x1686E folds to 0x686F, whose complement is 0x9790.
  const std::vector<std::uint8_t> want = {0x04, 0x00, 0x00, 0x50, 0,    0,    0,    0,    0, 0,
                                          0,    0,    0x50, 0x02, 0xFF, 0xFF, 0x97, 0x90, 0, 0};
  EXPECT_EQ(*wire, want);
  const auto p = UnmarshalTcpPacket(*wire, kA, kB, wire);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Header.Checksum, 0x9790);
  // The pseudo-header's addresses are part of the sum.
  EXPECT_FALSE(UnmarshalTcpPacket(*wire, kA, Addr4{10, 0, 0, 3}, wire));
}

TEST(TcpPacket, OddPayloadIsPaddedForTheSumOnly) {
  const std::vector<std::uint8_t> abc = {'a', 'b', 'c'};
  const auto wire = Encoded(Header(1024, 80, 1, 1, kAck, 65535), {}, abc);
  ASSERT_EQ(wire->size(), 23u);
  // The last byte counts as the word 0x6300. The total 0x22CE3 folds to 0x2CE5, and its complement
  // is 0xD31A; the buffer itself stays at 23 bytes.
  EXPECT_EQ((*wire)[16], 0xD3);
  EXPECT_EQ((*wire)[17], 0x1A);
  EXPECT_EQ(std::vector<std::uint8_t>(wire->begin() + 20, wire->end()), abc);
  EXPECT_TRUE(UnmarshalTcpPacket(*wire, kA, kB, wire));
}

TEST(TcpPacket, ChecksumOfLongPayloadMatchesBytewiseSum) {
  // The odd length leaves a last byte without a partner, and the varied pattern makes misplaced
  // bytes likely to change the sum.
  std::vector<std::uint8_t> payload(1361);
  for (std::size_t i = 0; i < payload.size(); ++i)
    payload[i] = static_cast<std::uint8_t>(i * 31 + 7);
  const std::vector<std::uint8_t> options = {1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2};
  const auto wire =
      Encoded(Header(5000, 6000, 0xDEADBEEF, 0x01020304, kFinAck, 1234), options, payload);
  // Reference: plain big-endian word sum over pseudo-header, header, options and padded
  // payload, the checksum field taken as 0.
  std::vector<std::uint8_t> all = {10, 0, 0, 1, 10, 0, 0, 2, 0, 6};
  const std::size_t len = wire->size();
  all.push_back(static_cast<std::uint8_t>(len >> 8));
  all.push_back(static_cast<std::uint8_t>(len));
  std::vector<std::uint8_t> zeroed = *wire;
  zeroed[16] = zeroed[17] = 0;
  all.insert(all.end(), zeroed.begin(), zeroed.end());
  // 12 pseudo-header bytes plus a 1393-byte segment make 1405, so one zero completes the last
  // word; without it the loop below would skip the final payload byte.
  all.push_back(0);
  // 703 words of at most 0xFFFF fit easily in 32 bits, so carries can pile up and be folded once
  // at the end.
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < all.size(); i += 2) sum += (all[i] << 8) | all[i + 1];
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  const auto want = static_cast<std::uint16_t>(~sum);
  EXPECT_EQ(((*wire)[16] << 8) | (*wire)[17], want);
  EXPECT_EQ((*wire)[12], 0x80);  // 32 bytes of header and options
}

TEST(TcpPacket, DecodeReadsEveryFieldAndViewsThePayload) {
  const std::vector<std::uint8_t> options = {1, 2, 3, 4};
  const auto raw = Encoded(Header(1024, 80, 7, 9, kSynAck, 0x1234), options, {'x', 'y'});
  const auto p = UnmarshalTcpPacket(*raw, kA, kB, raw);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Header.SrcPort, 1024);
  EXPECT_EQ(p->Header.DstPort, 80);
  EXPECT_EQ(p->Header.SeqNum, 7u);
  EXPECT_EQ(p->Header.AckNum, 9u);
  // Decoded in bytes, not in the 32-bit words of the wire format: 20 of header plus 4 of options.
  EXPECT_EQ(p->Header.DataOffset, 24);
  EXPECT_EQ(p->Header.Flags, kSynAck);
  EXPECT_EQ(p->Header.WindowSize, 0x1234);
  EXPECT_EQ(p->Options.Len, 4);
  EXPECT_EQ(std::vector<std::uint8_t>(p->Options.View().begin(), p->Options.View().end()), options);
  ASSERT_EQ(p->Payload.size(), 2u);
  EXPECT_EQ(p->Payload.data(), raw->data() + 24);  // a view, not a copy
  // Since the payload only points into the buffer, the packet holds the shared pointer it was
  // given, which keeps those bytes alive.
  EXPECT_EQ(p->Storage, raw);
  EXPECT_EQ((*raw)[18], 0);  // the urgent pointer
  EXPECT_EQ((*raw)[19], 0);
}

TEST(TcpPacket, RejectsMalformedSegmentsAndWrongChecksums) {
  struct Case {
    const char* name;
    std::size_t size;
    std::uint8_t offset_byte;
  };
  // The high four bits of the offset byte count 32-bit words: 0x40 claims 16 bytes, below the
  // minimum of 20; 0xF0 claims 60 of 40; 0x60 claims 24 of 20.
  const Case cases[] = {
      {"empty", 0, 0x50},     {"19 bytes", 19, 0x50},        {"offset 16", 40, 0x40},
      {"offset 0", 40, 0x00}, {"offset past end", 40, 0xF0}, {"offset one word past end", 20, 0x60},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> raw(c.size, 0);
    // The guard keeps the empty case from writing outside its buffer.
    if (raw.size() > 12) raw[12] = c.offset_byte;
    EXPECT_FALSE(UnmarshalTcpPacket(raw, kA, kB, nullptr)) << c.name;
  }
  // A header with nothing after it is the smallest valid segment, and it must decode to an empty
  // payload. Null storage is accepted; the view then relies on the caller's buffer staying alive.
  const auto exact = Encoded(Header(1, 2, 3, 4, kAck, 5), {}, {});
  const auto p = UnmarshalTcpPacket(*exact, kA, kB, nullptr);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->Payload.empty());
  // One changed bit anywhere, header, option or data, fails the sum.
  const auto good = Encoded(Header(1, 2, 3, 4, kAck, 5), {2, 4, 5, 0xb4}, {'d', 'a', 't', 'a'});
  // These offsets hit the sequence number, the checksum itself, the option's length byte and the
  // last data byte. Flipping one bit shifts a word by a power of two, which the folded sum cannot
  // absorb.
  for (std::size_t at : {std::size_t{4}, std::size_t{16}, std::size_t{21}, good->size() - 1}) {
    std::vector<std::uint8_t> bad = *good;
    bad[at] ^= 0x10;
    EXPECT_FALSE(UnmarshalTcpPacket(bad, kA, kB, nullptr)) << "byte " << at;
  }
}

TEST(TcpPacket, MssOptionIsFoundAmongOtherOptionsAndMalformedListsAreSurvived) {
  struct Case {
    std::vector<std::uint8_t> options;
    std::optional<std::uint16_t> mss;
  };
  // Each list is a multiple of 4 bytes long, so it fills whole header words. The MSS value is
  // big-endian: 0x05, 0xb4 gives 1460.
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
    const auto wire = Encoded(Header(1, 2, 3, 4, kAck, 5), c.options, {'d'});
    const auto p = UnmarshalTcpPacket(*wire, kA, kB, nullptr);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Mss, c.mss) << ::testing::PrintToString(c.options);
    // A broken option list costs only the MSS; the payload start comes from the data offset, so
    // the one data byte is still found.
    EXPECT_EQ(p->Payload.size(), 1u);
  }
}

TEST(TcpPacket, AnnouncedMssMakesA24ByteHeaderWithAValidChecksum) {
  TcpOptions o;
  o.Mss = 1360;
  const OptionBytes option = EncodeOptions(o);
  const auto wire = Encoded(Header(80, 1024, 7, 8, kSynAck, 65535),
                            {option.View().begin(), option.View().end()}, {});
  ASSERT_EQ(wire->size(), 24u);
  // Six words, 24 bytes: the 4-byte MSS option needs no padding.
  EXPECT_EQ((*wire)[12], 0x60);
  EXPECT_EQ(std::vector<std::uint8_t>(wire->begin() + 20, wire->end()),
            (std::vector<std::uint8_t>{2, 4, 0x05, 0x50}));
  // 0x0550 is 1360, so the announced value survives the round trip.
  EXPECT_EQ(UnmarshalTcpPacket(*wire, kA, kB, nullptr)->Mss, 1360);
}
