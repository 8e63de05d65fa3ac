/*
 * Checks the ICMP codec on plain byte vectors, with no stack or socket involved. Requests from the
 * test helper go through wire::EchoReply, and error messages are compared part by part with the
 * datagram they quote. The last test joins both directions: a request is quoted in an error,
 * parsed out again and recognised by its identifier and sequence.
 */
#include "wire/icmp_message.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "icmp_test_util.hpp"

using icmptest::Bytes;

using icmptest::EchoRequest;
using icmptest::FixChecksum;

TEST(IcmpMessage, EchoReplyKeepsIdentifierSequenceAndData) {
  // No data, an odd length that leaves the last checksum word half filled, and 1472 bytes, which
  // with 8 of ICMP and 20 of IPv4 header make 1500.
  for (const Bytes& data : {Bytes{}, Bytes{'a', 'b', 'c'}, Bytes(1472, 0xa5)}) {
    const Bytes request = EchoRequest(7, data);
    const auto reply = wire::EchoReply(request);
    ASSERT_TRUE(reply) << data.size() << " data bytes";
    EXPECT_EQ((*reply)[0], wire::kEchoReply);
    EXPECT_EQ((*reply)[1], 0);
    EXPECT_EQ(Bytes(reply->begin() + 4, reply->end()), Bytes(request.begin() + 4, request.end()));
    EXPECT_TRUE(wire::IsValidIcmp(*reply));
  }
}

TEST(IcmpMessage, OnlyIntactEchoRequestsAreAnswered) {
  struct Case {
    const char* what;
    Bytes message;
  };
  Bytes bad_sum = EchoRequest(1, {'x'});
  bad_sum[8] ^= 0x40;
  Bytes reply = EchoRequest(1, {'x'});
  reply[0] = wire::kEchoReply;
  // With the checksum valid again, only the type is left as a reason to refuse it.
  FixChecksum(reply);
  const Case cases[] = {
      {"changed data byte", bad_sum},
      {"an echo reply", reply},
      {"shorter than a header", Bytes(7, 0)},
      {"empty", {}},
  };
  for (const Case& k : cases) EXPECT_FALSE(wire::EchoReply(k.message)) << k.what;
}

TEST(IcmpMessage, AnErrorQuotesTheHeaderAndEightPayloadBytes) {
  const Bytes header(20, 0x45);
  // Payloads up to 8 bytes are quoted whole and longer ones cut: 3 gives 8 + 20 + 3 = 31 bytes,
  // 100 gives 36.
  for (std::size_t payload_len : {0u, 3u, 8u, 100u}) {
    Bytes payload(payload_len);
    for (std::size_t i = 0; i < payload_len; ++i) payload[i] = static_cast<std::uint8_t>(i + 1);
    const Bytes m = wire::IcmpErrorMessage(wire::kTimeExceeded, 0, header, payload);
    const std::size_t quoted = std::min<std::size_t>(payload_len, 8);
    ASSERT_EQ(m.size(), 8 + 20 + quoted);
    EXPECT_EQ(m[0], wire::kTimeExceeded);
    EXPECT_EQ(m[1], 0);
    EXPECT_EQ(Bytes(m.begin() + 4, m.begin() + 8), Bytes(4, 0));
    EXPECT_EQ(Bytes(m.begin() + 8, m.begin() + 28), header);
    EXPECT_EQ(Bytes(m.begin() + 28, m.end()), Bytes(payload.begin(), payload.begin() + quoted));
    EXPECT_TRUE(wire::IsValidIcmp(m));
  }
}

TEST(IcmpMessage, ErrorTypes) {
  // The counter is an int because a std::uint8_t would wrap from 255 to 0 and never end the loop.
  for (int type = 0; type < 256; ++type) {
    const bool error = type == 3 || type == 4 || type == 5 || type == 11 || type == 12;
    EXPECT_EQ(wire::IsIcmpError(static_cast<std::uint8_t>(type)), error) << type;
  }
}

TEST(IcmpMessage, OwnEchoRequestIsFoundAgainInTheErrorAboutIt) {
  const Bytes request = wire::EchoRequest(0x1234, 7, Bytes{1, 2, 3});
  ASSERT_TRUE(wire::IsValidIcmp(request));
  const auto head = wire::ParseIcmpHead(request);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Type, wire::kEchoRequest);
  EXPECT_EQ(head->Id, 0x1234);
  EXPECT_EQ(head->Seq, 7);

  wire::IPv4Header h;
  h.Version = 4;
  h.Len = 20;
  h.TotalLen = 20 + static_cast<int>(request.size());
  h.TTL = 1;
  h.Protocol = wire::kIcmpProtocol;
  h.Src = util::Addr::V4(0x0a000001);
  h.Dst = util::Addr::V4(0x0a000202);
  Bytes header(20);
  ASSERT_TRUE(h.MarshalTo(header));
  // TotalLen says 31 but only 28 bytes are quoted, so ParseQuoted has to accept a cut datagram.
  // The 8 payload bytes kept are exactly the ICMP header, which is why identifier and sequence
  // survive.
  const Bytes error = wire::IcmpErrorMessage(wire::kTimeExceeded, 0, header, request);
  const auto quoted = wire::ParseQuoted(error);
  ASSERT_TRUE(quoted);
  EXPECT_EQ(quoted->Header.Src, h.Src);
  EXPECT_EQ(quoted->Header.Dst, h.Dst);
  const auto echo = wire::ParseIcmpHead(quoted->Payload);
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->Id, 0x1234);
  EXPECT_EQ(echo->Seq, 7);

  // An error that quotes less than a whole header is not taken.
  EXPECT_FALSE(wire::ParseQuoted(Bytes(error.begin(), error.begin() + 8 + 19)));
}
