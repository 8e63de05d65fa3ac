/*
 * Fills small forwarding tables with routes on two interfaces and checks what a destination
 * address resolves to. A lookup picks the longest prefix that contains the address; a static entry
 * leads to another lookup on its next hop, until a local entry supplies the interface. Three
 * lookups are allowed and a fourth is an error. Resolution returns either a route or an error, so
 * the tests establish which one they hold before reading the route's fields.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ip/forwarding.hpp"
#include "ip/interface.hpp"

using ip::ForwardingTable;
using ip::FwdEntry;
using ip::Interface;
using ip::RouteType;

namespace {

// The text must be a valid address, as the parse result is dereferenced unchecked; P has the same
// precondition.
util::Addr A(const char* text) {
  return *util::Addr::Parse(text);
}
util::Prefix P(const char* text) {
  return *util::Prefix::Parse(text);
}

// Table entries point at if0 and if1 inside the same object, so a copied Routes would still refer
// to the original's interfaces.
struct Routes {
  Interface if0{"if0", A("10.0.0.1"), P("10.0.0.0/24")};
  Interface if1{"if1", A("10.1.0.1"), P("10.1.0.0/16")};
  ForwardingTable table;

  void Local(Interface& i) {
    table[i.AssignedPrefix] = FwdEntry{RouteType::Local, i.AssignedPrefix, &i, 0, A("0.0.0.0")};
  }
  void Static(const char* prefix, const char* via) {
    // No interface is stored; it comes from the local entry that the next hop finally reaches.
    table[P(prefix)] = FwdEntry{RouteType::Static, P(prefix), nullptr, 0, A(via)};
  }
};

}  // namespace

TEST(RouteLookup, ResolvesByLongestPrefixAndFollowsStaticRoutes) {
  Routes r;
  r.Local(r.if0);
  r.Local(r.if1);
  r.Static("0.0.0.0/0", "10.0.0.2");
  r.Static("10.0.0.0/8", "10.1.0.254");
  r.Static("10.1.7.7/32", "10.0.0.9");
  r.Static("192.168.0.0/16", "172.16.0.1");  // three lookups: 192.168/16 -> 0/0 -> 10.0.0/24
  r.Static("172.17.0.0/16", "192.168.0.1");  // four lookups

  struct Case {
    const char* dest;
    Interface* iface;
    const char* next_hop;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"10.0.0.7", &r.if0, "10.0.0.7", nullptr},     // attached link: itself as next hop
      {"10.0.0.1", &r.if0, "10.0.0.1", nullptr},     // own address
      {"192.0.2.5", &r.if0, "10.0.0.2", nullptr},    // default route, two lookups
      {"10.1.2.3", &r.if1, "10.1.2.3", nullptr},     // /16 local beats /8 static
      {"10.2.0.1", &r.if1, "10.1.0.254", nullptr},   // /8 static
      {"10.1.7.7", &r.if0, "10.0.0.9", nullptr},     // host route beats /16
      {"192.168.4.4", &r.if0, "10.0.0.2", nullptr},  // three lookups allowed
      {"172.17.0.5", nullptr, "0.0.0.0", "Maximum recursion depth exceeded in lookup"},
  };
  for (const Case& c : cases) {
    const auto route = ip::ResolveRoute(r.table, A(c.dest));
    // The failing row has no route to compare, so its interface and next hop are not read.
    if (c.error != nullptr) {
      ASSERT_FALSE(route) << c.dest;
      EXPECT_EQ(route.error().Text(), c.error) << c.dest;
      continue;
    }
    ASSERT_TRUE(route) << c.dest << ": " << route.error().Text();
    EXPECT_EQ(route->Iface, c.iface) << c.dest;
    EXPECT_EQ(route->NextHop, A(c.next_hop)) << c.dest;
  }
}

TEST(RouteLookup, FailuresCarryTheFixedErrors) {
  Routes r;
  r.Local(r.if0);
  // No route at all for the destination.
  const auto none = ip::ResolveRoute(r.table, A("192.0.2.1"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), ip::ErrNoRoute);
  EXPECT_EQ(none.error().Text(), "No match found in forwarding table");
  // A default route whose next hop is reached only through itself.
  r.Static("0.0.0.0/0", "172.16.0.1");
  EXPECT_EQ(ip::ResolveRoute(r.table, A("192.168.5.5")).error(), ip::ErrMaxRecursionDepth);
  // A next hop that no route covers: the second lookup fails.
  Routes s;
  s.Static("192.168.0.0/16", "172.16.0.1");
  EXPECT_EQ(ip::ResolveRoute(s.table, A("192.168.0.1")).error(), ip::ErrNoRoute);
  // No IPv4 prefix, not even the default, contains an IPv6 address.
  EXPECT_EQ(ip::ResolveRoute(r.table, A("::1")).error(), ip::ErrNoRoute);
  EXPECT_EQ(ip::ResolveRoute(ForwardingTable{}, A("10.0.0.1")).error(), ip::ErrNoRoute);
}

TEST(RouteLookup, PrefixesStoredWithHostBitsStillMatchByTheirNetwork) {
  Routes r;
  r.Local(r.if0);
  r.Static("192.168.1.77/24", "10.0.0.5");
  const auto route = ip::ResolveRoute(r.table, A("192.168.1.200"));
  ASSERT_TRUE(route);
  EXPECT_EQ(route->NextHop, A("10.0.0.5"));
  const FwdEntry* e = ip::DoLookup(r.table, A("192.168.1.1"));
  ASSERT_NE(e, nullptr);
  // The key keeps its host bits (.77) although matching compares the first 24 bits, which .200 and
  // .1 share.
  EXPECT_EQ(e->Prefix.String(), "192.168.1.77/24");
  EXPECT_EQ(ip::DoLookup(r.table, A("192.168.2.1")), nullptr);
}

TEST(RouteLookup, RouteTypeLetters) {
  EXPECT_STREQ(ip::RouteTypeString(RouteType::Local), "L");
  EXPECT_STREQ(ip::RouteTypeString(RouteType::Static), "S");
  EXPECT_STREQ(ip::RouteTypeString(RouteType::Rip), "R");
  EXPECT_STREQ(ip::RouteTypeString(static_cast<RouteType>(7)), "?");
}
