#include "util/netaddr.hpp"

#include <gtest/gtest.h>

#include <unordered_map>

namespace {

using util::Addr;
using util::AddrPort;
using util::Prefix;

TEST(Addr, ParsesAndPrintsDottedQuad) {
  for (const char* text : {"0.0.0.0", "10.0.0.1", "255.255.255.255", "192.168.100.7"}) {
    const auto a = Addr::Parse(text);
    ASSERT_TRUE(a) << text;
    EXPECT_TRUE(a->Is4());
    EXPECT_EQ(a->String(), text);
  }
  EXPECT_EQ(Addr::Parse("10.1.2.3")->V4Int(), 0x0A010203u);
  EXPECT_EQ(Addr::V4(0xC0A80001).String(), "192.168.0.1");
}

TEST(Addr, UnmapGivesTheIPv4AddressOfAMappedOneAndLeavesOthers) {
  EXPECT_EQ(Addr::Parse("::ffff:1.2.3.4")->Unmap(), *Addr::Parse("1.2.3.4"));
  EXPECT_EQ(Addr::Parse("1.2.3.4")->Unmap(), *Addr::Parse("1.2.3.4"));
  EXPECT_FALSE(Addr::Parse("2001:db8::1")->Unmap().Is4());
  // Dotted digits alone do not make a mapped address. Without the ffff group this one stays IPv6,
  // and a default-constructed Addr is not IPv4 either.
  EXPECT_FALSE(Addr::Parse("::1.2.3.4")->Unmap().Is4());
  EXPECT_FALSE(Addr().Unmap().Is4());
}

TEST(Addr, RejectsMalformedText) {
  // Covers a wrong number of octets, an octet above 255, a leading zero, blanks at either end and
  // a trailing prefix length.
  for (const char* text : {"", "10.0.0", "10.0.0.1.2", "10.0.0.256", "010.0.0.1", "10..0.1",
                           "10.0.0.-1", "a.b.c.d", "10.0.0.1 ", " 10.0.0.1", "10.0.0.1/24"}) {
    const auto parsed = Addr::Parse(text);
    ASSERT_FALSE(parsed) << text;
    // The expected error has an empty text while the parsed one must not, so this equality rests
    // on the code and ignores the text.
    EXPECT_EQ(parsed.error(), util::Error(util::AddrError::BadAddress, "")) << text;
    EXPECT_FALSE(parsed.error().Text().empty()) << text;
  }
}

TEST(Addr, IPv6TextParsesAsIPv6) {
  const auto a = Addr::Parse("::1");
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->Is6());
  EXPECT_FALSE(a->Is4());
  EXPECT_EQ(a->String(), "::1");
}

TEST(Prefix, KeepsAddressAsWrittenAndMasks) {
  const auto p = Prefix::Parse("10.1.0.1/24");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Address().String(), "10.1.0.1");
  EXPECT_EQ(p->Bits(), 24);
  EXPECT_EQ(p->String(), "10.1.0.1/24");
  EXPECT_EQ(p->Masked().String(), "10.1.0.0/24");
  EXPECT_NE(*p, p->Masked());
  EXPECT_EQ(Prefix::Parse("10.1.0.77/24")->Masked(), p->Masked());
  EXPECT_EQ(Prefix::Parse("255.255.255.255/0")->Masked().String(), "0.0.0.0/0");
  EXPECT_EQ(Prefix::Parse("10.1.2.3/32")->Masked().String(), "10.1.2.3/32");
  EXPECT_EQ(Prefix::Parse("10.255.2.3/9")->Masked().String(), "10.128.0.0/9");
}

TEST(Prefix, Containment) {
  const Prefix net = *Prefix::Parse("10.1.0.1/24");
  // The network's first and last addresses both count as inside, and an address of the other
  // family never matches.
  EXPECT_TRUE(net.Contains(*Addr::Parse("10.1.0.0")));
  EXPECT_TRUE(net.Contains(*Addr::Parse("10.1.0.255")));
  EXPECT_FALSE(net.Contains(*Addr::Parse("10.1.1.0")));
  EXPECT_FALSE(net.Contains(*Addr::Parse("::1")));
  EXPECT_TRUE(Prefix::Parse("0.0.0.0/0")->Contains(*Addr::Parse("203.0.113.9")));
  const Prefix host = *Prefix::Parse("10.1.0.1/32");
  EXPECT_TRUE(host.Contains(*Addr::Parse("10.1.0.1")));
  EXPECT_FALSE(host.Contains(*Addr::Parse("10.1.0.2")));
}

TEST(Prefix, RejectsMalformedText) {
  // The length must be plain decimal from 0 to 32, with no sign, blank or leading zero, behind a
  // complete address.
  for (const char* text : {"10.0.0.1", "10.0.0.1/33", "10.0.0.1/-1", "10.0.0.1/", "10.0.0.1/ 8",
                           "10.0.0.1/08", "10.0.0/8", "/8", "10.0.0.1/8/8"}) {
    const auto parsed = Prefix::Parse(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error(), util::Error(util::AddrError::BadPrefix, "")) << text;
    EXPECT_FALSE(parsed.error().Text().empty()) << text;
  }
}

TEST(Prefix, HashKeysDistinguishWrittenAddresses) {
  std::unordered_map<Prefix, int> m;
  m[*Prefix::Parse("10.0.0.1/24")] = 1;
  m[*Prefix::Parse("10.0.0.0/24")] = 2;
  m[*Prefix::Parse("10.0.0.0/16")] = 3;
  // Same text as the first key, so it overwrites 1 with 4 instead of adding an entry; three keys
  // remain.
  m[*Prefix::Parse("10.0.0.1/24")] = 4;
  EXPECT_EQ(m.size(), 3u);
  EXPECT_EQ(m.at(*Prefix::Parse("10.0.0.1/24")), 4);
}

TEST(AddrPort, ParsesAndPrints) {
  const auto ap = AddrPort::Parse("127.0.0.1:5000");
  ASSERT_TRUE(ap);
  EXPECT_EQ(ap->Address().String(), "127.0.0.1");
  EXPECT_EQ(ap->Port(), 5000);
  EXPECT_EQ(ap->String(), "127.0.0.1:5000");
  EXPECT_EQ(AddrPort::Parse("10.0.0.1:65535")->Port(), 65535);
  EXPECT_EQ(AddrPort::Parse("10.0.0.1:0")->Port(), 0);
  EXPECT_EQ(*AddrPort::Parse("1.2.3.4:5"), AddrPort(*Addr::Parse("1.2.3.4"), 5));
  for (const char* text : {"127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "127.0.0.1:-1",
                           "localhost:5000", ":5000", "127.0.0.1:50x"}) {
    const auto parsed = AddrPort::Parse(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error(), util::Error(util::AddrError::BadEndpoint, "")) << text;
    EXPECT_FALSE(parsed.error().Text().empty()) << text;
  }
}

}  // namespace
