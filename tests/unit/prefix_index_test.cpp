#include "ip/prefix_index.hpp"

#include <gtest/gtest.h>

#include <random>

using ip::ForwardingTable;
using ip::FwdEntry;
using ip::PrefixIndex;
using ip::RouteType;

namespace {

// A table of `count` random routes inside 10.0.0.0/16 (written with random host bits, so some
// prefixes agree in network and length), with a few covering ones and sometimes a default.
ForwardingTable RandomTable(std::mt19937& rng, int count) {
  ForwardingTable table;
  std::uniform_int_distribution<int> bits(16, 32);
  std::uniform_int_distribution<std::uint32_t> low(0, 0xffff);
  for (int i = 0; i < count; ++i) {
    const util::Prefix prefix(util::Addr::V4(0x0a000000u | low(rng)), bits(rng));
    table[prefix] =
        FwdEntry{RouteType::Static, prefix, nullptr, 0, util::Addr::V4(0x0a000000u | low(rng))};
  }
  for (const char* text : {"10.0.0.0/8", "10.0.0.0/15", "0.0.0.0/0"}) {
    // Each covering route is added with even odds, so some tables have addresses that match
    // nothing.
    if (rng() % 2 == 0) {
      const util::Prefix prefix = *util::Prefix::Parse(text);
      table[prefix] = FwdEntry{RouteType::Static, prefix, nullptr, 0, util::Addr::V4(1)};
    }
  }
  return table;
}

}  // namespace

// Every address of the routes' space, and some beyond it, finds the entry a scan of the table
// finds.
TEST(PrefixIndex, AgreesWithAScanOfRandomTables) {
  std::mt19937 rng(22);
  for (const int count : {0, 1, 5, 40, 300, 3000}) {
    const ForwardingTable table = RandomTable(rng, count);
    const PrefixIndex index(table);
    for (std::uint32_t low = 0; low <= 0x1ffff; ++low) {
      const util::Addr a = util::Addr::V4(0x0a000000u | low);
      ASSERT_EQ(index.Lookup(a), ip::DoLookup(table, a)) << count << " " << a.String();
    }
    for (int i = 0; i < 2000; ++i) {
      const util::Addr a = util::Addr::V4(static_cast<std::uint32_t>(rng()));
      ASSERT_EQ(index.Lookup(a), ip::DoLookup(table, a)) << count << " " << a.String();
    }
  }
}

TEST(PrefixIndex, NonIPv4AddressesMatchNoIPv4Prefix) {
  ForwardingTable table;
  const util::Prefix any = *util::Prefix::Parse("0.0.0.0/0");
  table[any] = FwdEntry{RouteType::Static, any, nullptr, 0, util::Addr::V4(1)};
  const PrefixIndex index(table);
  EXPECT_EQ(index.Lookup(*util::Addr::Parse("::1")), nullptr);
  EXPECT_EQ(index.Lookup(util::Addr()), nullptr);
  // The index hands out a pointer into the table it was built from, so that table must outlive it.
  EXPECT_EQ(index.Lookup(*util::Addr::Parse("192.0.2.1")), &table.at(any));
}

TEST(PrefixIndex, ResolvesLikeTheTable) {
  std::mt19937 rng(7);
  const ForwardingTable table = RandomTable(rng, 200);
  const PrefixIndex index(table);
  for (int i = 0; i < 5000; ++i) {
    const util::Addr a = util::Addr::V4(0x0a000000u | (rng() & 0x1ffff));
    const auto byScan = ip::ResolveRoute(table, a);
    const auto byIndex = ip::ResolveRoute(index, a);
    ASSERT_EQ(byScan.has_value(), byIndex.has_value());
    if (byScan) {
      EXPECT_EQ(byScan->NextHop, byIndex->NextHop);
    } else {
      EXPECT_EQ(byScan.error(), byIndex.error());
    }
  }
}
