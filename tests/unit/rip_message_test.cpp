// The RIP version 2 message codec: good messages parse and encode back, every kind of bad one
// is refused with a reason.
#include "wire/rip_message.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "util/byteorder.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct RawEntry {
  std::uint16_t family = 2;
  std::uint32_t address = 0x0a010000;  // 10.1.0.0
  std::uint32_t mask = 0xffffff00;
  std::uint32_t metric = 1;
  std::uint32_t next_hop = 0;
};

// Lays the bytes out by hand, without rip::Encode, so that the codec is checked against something
// independent. The size is 4 + 20 per entry, for example 504 bytes for 25 entries. Header bytes 2
// and 3 and the same two bytes of each entry are never written and stay zero. Nothing is
// validated, so bad values pass through as given.
Bytes Raw(std::uint8_t command, std::uint8_t version, const std::vector<RawEntry>& entries) {
  Bytes b(4 + 20 * entries.size(), 0);
  b[0] = command;
  b[1] = version;
  std::uint8_t* p = b.data() + 4;
  for (const RawEntry& e : entries) {
    util::StoreBE16(p, e.family);
    util::StoreBE32(p + 4, e.address);
    util::StoreBE32(p + 8, e.mask);
    util::StoreBE32(p + 12, e.next_hop);
    util::StoreBE32(p + 16, e.metric);
    p += 20;
  }
  return b;
}

}  // namespace

TEST(RipMessage, GoodMessagesParseAndEncodeBack) {
  struct Case {
    const char* what;
    Bytes bytes;
    std::size_t entries;
    bool whole_table_request;
  };
  const Case cases[] = {
      {"one route", Raw(2, 2, {{}}), 1, false},
      {"metric 16 withdraws", Raw(2, 2, {{.metric = 16}}), 1, false},
      {"default route", Raw(2, 2, {{.address = 0, .mask = 0, .metric = 3}}), 1, false},
      {"host route", Raw(2, 2, {{.address = 0xc0a80101, .mask = 0xffffffff}}), 1, false},
      {"25 entries", Raw(2, 2, std::vector<RawEntry>(25)), 25, false},
      {"no entries", Raw(2, 2, {}), 0, false},
      {"whole-table request", Raw(1, 2, {{.family = 0, .address = 0, .mask = 0, .metric = 16}}), 1,
       true},
      {"request for one prefix, any metric", Raw(1, 2, {{.metric = 0}}), 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto m = wire::ParseRip(c.bytes);
    ASSERT_TRUE(m) << m.error().Text();
    EXPECT_EQ(m->Entries.size(), c.entries);
    EXPECT_EQ(m->IsWholeTableRequest(), c.whole_table_request);
    EXPECT_EQ(wire::EncodeRip(*m), c.bytes);
  }
  const auto m =
      wire::ParseRip(Raw(2, 2, {{.address = 0x0a010000, .mask = 0xffff0000, .metric = 7}}));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Entries[0].Prefix.String(), "10.1.0.0/16");
  EXPECT_EQ(m->Entries[0].Metric, 7u);
  EXPECT_EQ(wire::EncodeRip(wire::WholeTableRequest()),
            Raw(1, 2, {{.family = 0, .address = 0, .mask = 0, .metric = 16}}));
}

TEST(RipMessage, BadMessagesAreRefusedWithAReason) {
  struct Case {
    const char* what;
    Bytes bytes;
    const char* reason;  // a part of the reason
    wire::RipParseError code;
  };
  Bytes truncated = Raw(2, 2, {{}, {}});
  truncated.pop_back();
  const Case cases[] = {
      {"empty", {}, "shorter than its header", wire::RipParseError::BadSize},
      {"header cut", Bytes{2, 2, 0}, "shorter than its header", wire::RipParseError::BadSize},
      {"entry cut", truncated, "ends inside an entry", wire::RipParseError::BadSize},
      {"26 entries", Raw(2, 2, std::vector<RawEntry>(26)), "more than 25",
       wire::RipParseError::BadSize},
      {"version 1", Raw(2, 1, {{}}), "version 1", wire::RipParseError::BadHeader},
      {"version 3", Raw(2, 3, {{}}), "version 3", wire::RipParseError::BadHeader},
      {"command 3", Raw(3, 2, {{}}), "unknown command 3", wire::RipParseError::BadHeader},
      {"command 0", Raw(0, 2, {{}}), "unknown command 0", wire::RipParseError::BadHeader},
      {"family 0 in a response", Raw(2, 2, {{.family = 0}}), "family 0",
       wire::RipParseError::BadEntry},
      {"family 10", Raw(2, 2, {{.family = 10}}), "family 10", wire::RipParseError::BadEntry},
      {"metric 0", Raw(2, 2, {{.metric = 0}}), "metric 0 outside 1..16",
       wire::RipParseError::BadEntry},
      {"metric 17", Raw(2, 2, {{.metric = 17}}), "metric 17", wire::RipParseError::BadEntry},
      {"metric 2^32-1", Raw(2, 2, {{.metric = 0xffffffff}}), "outside 1..16",
       wire::RipParseError::BadEntry},
      {"netmask with a hole", Raw(2, 2, {{.mask = 0xff00ff00}}), "not a prefix length",
       wire::RipParseError::BadEntry},
      {"netmask of ones after zeros", Raw(2, 2, {{.mask = 0x000000ff}}), "not a prefix length",
       wire::RipParseError::BadEntry},
      {"host bits set", Raw(2, 2, {{.address = 0x0a010001}}), "outside its /24",
       wire::RipParseError::BadEntry},
      {"multicast network", Raw(2, 2, {{.address = 0xe0000000, .mask = 0xf0000000}}), "unicast",
       wire::RipParseError::BadEntry},
      {"loopback network", Raw(2, 2, {{.address = 0x7f000000, .mask = 0xff000000}}), "unicast",
       wire::RipParseError::BadEntry},
      {"net 0 but not the default", Raw(2, 2, {{.address = 0, .mask = 0xff000000}}), "unicast",
       wire::RipParseError::BadEntry},
      {"bad second entry", Raw(2, 2, {{}, {.metric = 99}}), "entry 2",
       wire::RipParseError::BadEntry},
      {"family 0 request with metric 1", Raw(1, 2, {{.family = 0, .metric = 1}}), "family 0",
       wire::RipParseError::BadEntry},
  };
  for (const Case& c : cases) {
    const auto m = wire::ParseRip(c.bytes);
    ASSERT_FALSE(m) << c.what;
    EXPECT_EQ(m.error(), util::Error(c.code, "")) << c.what;
    EXPECT_NE(m.error().Text().find(c.reason), std::string::npos)
        << c.what << ": " << m.error().Text();
  }
}
