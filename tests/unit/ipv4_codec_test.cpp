/*
 * Pins down the IPv4 codec at two levels: IPv4Header, which converts fields to bytes and back, and
 * the packet functions above it, which also deal with the checksum, TotalLen and the payload. Most
 * tests start from one reference packet, change a few bytes and parse the result. A change to the
 * header makes its checksum stale, so a test that is after some other error, or after success,
 * must call FixChecksum last. Expected error texts are compared literally, so rewording one breaks
 * these tests.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "ip/packet.hpp"
#include "ipstack_test_util.hpp"
#include "log_capture.hpp"
#include "wire/checksum.hpp"
#include "wire/ipv4_header.hpp"

using ip::ParsePacket;
using iptest::Bytes;
using iptest::NewPacket;
using iptest::Wire;
using wire::IPv4Header;

namespace {

util::Addr A(const char* text) {
  return *util::Addr::Parse(text);
}

// The reference packet: 5 bytes "hello", TTL 32, protocol 0, 10.0.0.1 -> 10.0.0.2.
Bytes HelloPacket() {
  // Wire fills in TotalLen and the checksum, so callers get a datagram that parses as it stands.
  // EXPECT does not stop the function, hence the empty fallback if marshalling fails.
  auto p = NewPacket(A("10.0.0.1"), A("10.0.0.2"), 0, Bytes{'h', 'e', 'l', 'l', 'o'});
  p->Header.TTL = 32;
  auto bytes = Wire(*p);
  EXPECT_TRUE(bytes);
  return bytes.value_or(Bytes{});
}

// The header's wire form, or its error.
util::Result<Bytes> Marshal(const IPv4Header& h) {
  Bytes out(h.WireLen());
  if (auto written = h.MarshalTo(out); !written) return util::Unexpected(written.error());
  return out;
}

// No storage is handed over, so the payload of the returned packet views `b`, which has to outlive
// it.
auto Parse(const Bytes& b) {
  return ParsePacket(nullptr, b, nullptr);
}

// Rewrites the header checksum of `b` (first `hlen` bytes) so that it is valid.
void FixChecksum(Bytes& b, std::size_t hlen) {
  // The field lies inside the summed range and must be zero while the sum is taken. `hlen` has to
  // match the header length claimed in byte 0, for example 24 when there are 4 option bytes.
  b[10] = b[11] = 0;
  const std::uint16_t c = wire::ComputeChecksum(std::span(b).first(hlen));
  b[10] = static_cast<std::uint8_t>(c >> 8);
  b[11] = static_cast<std::uint8_t>(c);
}

}  // namespace

TEST(PacketCodec, NewPacketMarshalsToReferenceBytesAndParsesBack) {
  const Bytes b = HelloPacket();
  ASSERT_EQ(b.size(), 25u);
  // Version 4 in the high nibble and 5 words of 4 bytes, so a 20-byte header, in the low one. The
  // 0x19 below is TotalLen, 20 + 5 = 25.
  EXPECT_EQ(b[0], 0x45);
  EXPECT_EQ(b[1], 0x00);
  EXPECT_EQ(b[2], 0x00);
  EXPECT_EQ(b[3], 0x19);
  for (int i = 4; i < 8; ++i) EXPECT_EQ(b[i], 0) << "byte " << i;
  EXPECT_EQ(b[8], 0x20);
  EXPECT_EQ(b[9], 0x00);
  EXPECT_EQ((Bytes{b.begin() + 12, b.begin() + 20}), (Bytes{10, 0, 0, 1, 10, 0, 0, 2}));
  // Summed with its own checksum included, an intact header gives all ones.
  EXPECT_EQ(wire::OnesComplementSum(std::span(b).first(20)), 0xffff);

  auto parsed = Parse(b);
  ASSERT_TRUE(parsed) << parsed.error().Text();
  const auto& p = *parsed;
  EXPECT_EQ(Bytes(p->Payload.begin(), p->Payload.end()), (Bytes{'h', 'e', 'l', 'l', 'o'}));
  EXPECT_FALSE(p->FromHere);
  EXPECT_EQ(p->Header.Version, 4);
  EXPECT_EQ(p->Header.Len, 20);
  EXPECT_EQ(p->Header.TotalLen, 25);
  EXPECT_EQ(p->Header.TTL, 32);
  EXPECT_EQ(p->Header.Src, A("10.0.0.1"));
  EXPECT_EQ(p->Header.Dst, A("10.0.0.2"));
  EXPECT_EQ(p->TotalSize(), 25);
}

TEST(PacketCodec, AnyChangedHeaderByteFailsTheChecksum) {
  const Bytes good = HelloPacket();
  // Byte 0 is left out because it also holds the header length: 0x45 with its lowest bit flipped
  // claims 16 bytes and fails with a length error instead.
  for (int i = 1; i < 20; ++i) {
    for (std::uint8_t flip : {0x01, 0x80, 0xff}) {
      Bytes b = good;
      b[i] ^= flip;
      LogCapture logs;
      auto p = Parse(b);
      ASSERT_FALSE(p) << "byte " << i << " flip " << int(flip);
      EXPECT_EQ(p.error(), ip::ErrInvalidChecksum) << "byte " << i << " flip " << int(flip);
      EXPECT_EQ(p.error().Text(), "Invalid checksum");
      EXPECT_EQ(logs.Count("Packet has invalid checksum:  computed 0x"), 1);
    }
  }
}

TEST(PacketCodec, InvalidChecksumLogNamesSumAndHeaderValue) {
  Bytes b = HelloPacket();
  const unsigned header_value = (b[10] << 8) | b[11];
  b[1] = 0x01;  // TOS changes the sum by 1
  // The sum over the header with the header value added once more.
  Bytes summed(b.begin(), b.begin() + 20);
  summed.push_back(static_cast<std::uint8_t>(header_value >> 8));
  summed.push_back(static_cast<std::uint8_t>(header_value));
  // In numbers: the words other than the checksum add up to 0x791c, so the header value is 0x86e3.
  // The changed TOS turns the full sum from 0xffff into 0x0001 after the carry is folded in, and
  // adding the header value gives 0x86e4.
  const unsigned computed = wire::OnesComplementSum(summed);
  LogCapture logs;
  EXPECT_FALSE(Parse(b));
  char want[128];
  std::snprintf(want, sizeof want,
                "Packet has invalid checksum:  computed 0x%x but header value was 0x%x", computed,
                header_value);
  EXPECT_NE(logs.Text().find(want), std::string::npos) << logs.Text();
}

TEST(PacketCodec, ValidHeaderWithChecksumZeroIsAccepted) {
  // Search an ID that makes the correct checksum 0x0000 (the sum of the rest is 0xffff).
  for (int id = 0; id < 0x10000; ++id) {
    auto p = NewPacket(A("10.0.0.1"), A("10.0.0.2"), 0, Bytes{'x'});
    p->Header.TTL = 32;
    p->Header.ID = id;
    auto b = Wire(*p);
    ASSERT_TRUE(b);
    // With ID 0 the remaining words add up to 0x7918, so the search ends at ID 0x86e7, which
    // brings the sum to 0xffff. A zero here is an ordinary result and must not be read as "no
    // checksum", as it would be in UDP over IPv4.
    if ((*b)[10] != 0 || (*b)[11] != 0) continue;
    auto q = Parse(*b);
    ASSERT_TRUE(q) << q.error().Text();
    EXPECT_EQ((*q)->Header.ID, id);
    return;
  }
  FAIL() << "no ID gives checksum 0";
}

TEST(PacketCodec, ShortAndMalformedHeadersAreRejected) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::string error;
  };
  Bytes ext(20, 0);
  // Claims 6 words, 24 bytes, where only 20 exist. The checksum is wrong too, so the expected
  // error shows that the length is checked first.
  ext[0] = 0x46;
  Bytes ihl4 = HelloPacket();
  ihl4[0] = 0x44;
  // Summed over the 16 bytes the header claims, so the checksum holds for that length and only the
  // minimum length can reject the packet.
  FixChecksum(ihl4, 16);
  Bytes ihl0(20, 0);  // all zero: even its "checksum" of nothing would match
  Bytes total_short = HelloPacket();
  total_short[2] = 0;
  total_short[3] = 19;
  FixChecksum(total_short, 20);
  const std::vector<Case> cases = {
      {"19 bytes", Bytes(19, 0x45), "header too short"},
      {"10 bytes", Bytes(10, 0), "header too short"},
      {"IHL 6 in 20 bytes", ext, "extension header too short"},
      {"IHL 4", ihl4, "header length 16 is below the minimum of 20"},
      {"IHL 0", ihl0, "header length 0 is below the minimum of 20"},
      {"TotalLen below header", total_short, "total length 19 is below the header length 20"},
  };
  for (const Case& c : cases) {
    auto p = Parse(c.bytes);
    ASSERT_FALSE(p) << c.name;
    EXPECT_EQ(p.error().Text(), c.error) << c.name;
  }
  // The header parser reports the same length errors when called directly, including for empty
  // input.
  IPv4Header h;
  EXPECT_EQ(h.Parse({}).error(), wire::ErrHeaderTooShort);
  EXPECT_EQ(h.Parse(Bytes(19, 0)).error(), wire::ErrHeaderTooShort);
  EXPECT_EQ(h.Parse(ext).error(), wire::ErrExtHeaderTooShort);
}

TEST(PacketCodec, PayloadFollowsTotalLenAndWhatArrived) {
  Bytes b = HelloPacket();
  // Announces 3 bytes more than arrived: a cut packet, never passed on (RFC 1812 5.2.2).
  b[3] = 28;
  // TotalLen is covered by the checksum; without this the packet would fail as corrupt before its
  // length was compared with what arrived.
  FixChecksum(b, 20);
  {
    auto p = Parse(b);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error(), ip::ErrCutPacket);
    EXPECT_EQ(p.error().Text(), "total length 28 but 25 bytes received");
  }
  // Trailing bytes beyond TotalLen are not part of the packet.
  b = HelloPacket();
  // The checksum covers the header alone, so it stays valid with 28 bytes received and TotalLen
  // still 25.
  b.insert(b.end(), {'!', '!', '!'});
  auto p = Parse(b);
  ASSERT_TRUE(p);
  EXPECT_EQ(Bytes((*p)->Payload.begin(), (*p)->Payload.end()), (Bytes{'h', 'e', 'l', 'l', 'o'}));
  // A bare header with TotalLen 20 has an empty payload.
  auto bare = NewPacket(A("1.2.3.4"), A("5.6.7.8"), 6, {});
  auto bb = Wire(*bare);
  ASSERT_TRUE(bb);
  EXPECT_EQ(Parse(*bb).value()->Payload.size(), 0u);
}

TEST(PacketCodec, PayloadIsAViewIntoTheDatagramStorage) {
  auto storage = std::make_shared<Bytes>(HelloPacket());
  auto p = ParsePacket(nullptr, *storage, storage);
  ASSERT_TRUE(p);
  // Equal addresses prove that the payload was not copied. The packet shares ownership of the
  // storage, which keeps that view alive.
  EXPECT_EQ((*p)->Payload.data(), storage->data() + 20);
  EXPECT_EQ((*p)->Storage.get(), storage.get());
}

TEST(PacketCodec, OptionsRoundTrip) {
  Bytes b = HelloPacket();
  b[0] = 0x46;
  b.insert(b.begin() + 20, {0x01, 0x01, 0x01, 0x00});  // NOP NOP NOP EOL
  // Four option bytes lengthen header and datagram alike: 6 words in byte 0 and 25 + 4 = 29 in
  // TotalLen. Both are set before the checksum is computed over all 24 header bytes.
  b[3] = 29;
  FixChecksum(b, 24);
  auto parsed = Parse(b);
  ASSERT_TRUE(parsed) << parsed.error().Text();
  const auto& p = *parsed;
  EXPECT_EQ(p->Header.Len, 24);
  EXPECT_EQ(p->Header.Options, (Bytes{1, 1, 1, 0}));
  EXPECT_EQ(p->Payload.size(), 5u);

  auto marshalled = Wire(*p);
  ASSERT_TRUE(marshalled);
  const Bytes& out = *marshalled;
  ASSERT_EQ(out.size(), 29u);
  EXPECT_EQ(out[0], 0x46);
  EXPECT_EQ(p->Header.TotalLen, 29);
  EXPECT_EQ(out[3], 29);
  EXPECT_EQ(wire::OnesComplementSum(std::span(out).first(24)), 0xffff);
  EXPECT_EQ(out, b);
}

TEST(HeaderCodec, FieldsRoundTripAndVersionIsAlwaysWrittenAsFour) {
  IPv4Header h;
  h.Version = 6;
  h.Len = 20;
  h.TOS = 0xb8;
  h.TotalLen = 0x1234;
  h.ID = 0xbeef;
  h.Flags = 2;
  // The offset has 13 bits and shares its two bytes with the 3 flag bits: 0x1abc puts 0x1a below
  // the flags in byte 6, giving 0x5a, and 0xbc in byte 7.
  h.FragOff = 0x1abc;
  h.TTL = 200;
  h.Protocol = 6;
  // Not the right sum for these fields. It comes back unchanged because the header codec neither
  // computes nor verifies the checksum; that happens at packet level.
  h.Checksum = 0xabcd;
  h.Src = A("192.168.1.2");
  h.Dst = A("172.16.0.9");
  auto marshalled = Marshal(h);
  ASSERT_TRUE(marshalled);
  const Bytes& b = *marshalled;
  ASSERT_EQ(b.size(), 20u);
  EXPECT_EQ(b[0], 0x45);
  EXPECT_EQ(b[6], (2 << 5) | 0x1a);
  EXPECT_EQ(b[7], 0xbc);
  IPv4Header g;
  ASSERT_TRUE(g.Parse(b));
  EXPECT_EQ(g.Version, 4);
  EXPECT_EQ(g.TOS, h.TOS);
  EXPECT_EQ(g.TotalLen, h.TotalLen);
  EXPECT_EQ(g.ID, h.ID);
  EXPECT_EQ(g.Flags, h.Flags);
  EXPECT_EQ(g.FragOff, h.FragOff);
  EXPECT_EQ(g.TTL, h.TTL);
  EXPECT_EQ(g.Protocol, h.Protocol);
  EXPECT_EQ(g.Checksum, h.Checksum);
  EXPECT_EQ(g.Src, h.Src);
  EXPECT_EQ(g.Dst, h.Dst);

  // A packet whose version nibble is not 4 parses, and is written again as version 4.
  Bytes v6 = HelloPacket();
  v6[0] = 0x65;
  // Leaves the version nibble as the only oddity, so the parse succeeding shows that the version
  // is not checked.
  FixChecksum(v6, 20);
  auto p = ParsePacket(nullptr, v6, nullptr);
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->Header.Version, 6);
  EXPECT_EQ(Wire(**p).value()[0], 0x45);
}

TEST(HeaderCodec, MarshalErrors) {
  IPv4Header h;
  h.Len = 20;
  h.Dst = A("10.0.0.1");
  h.Len = 19;
  EXPECT_EQ(Marshal(h).error(), wire::ErrHeaderTooShort);
  h.Len = 20;
  h.Dst = A("::1");
  EXPECT_EQ(Marshal(h).error(), wire::ErrMissingAddress);
  EXPECT_EQ(Marshal(h).error().Text(), "missing address");
  // A non-IPv4 source is written as 0.0.0.0 without an error.
  h.Dst = A("10.0.0.1");
  h.Src = A("::1");
  auto b = Marshal(h);
  ASSERT_TRUE(b);
  // One byte less than the header needs. The same header marshalled just above, so the buffer is
  // the only cause of the error.
  Bytes short_buffer(19);
  EXPECT_EQ(h.MarshalTo(short_buffer).error(), wire::ErrBufferTooSmall);
  EXPECT_EQ((Bytes{b->begin() + 12, b->begin() + 16}), (Bytes{0, 0, 0, 0}));

  // At packet level the header's own error, here a missing IPv4 destination, is replaced by the
  // general ErrMarshalHeader.
  auto p = NewPacket(A("10.0.0.1"), A("::2"), 0, Bytes{1});
  auto out = Wire(*p);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), ip::ErrMarshalHeader);
  EXPECT_EQ(out.error().Text(), "Error marshalling header");
}
