// Learned routes in the forwarding table: precedence of local and static routes, the listing,
// and lookups that run while the table is replaced.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ip/stack.hpp"
#include "ipstack_test_util.hpp"
#include "shell/ip_commands.hpp"

using namespace iptest;
using ip::FwdEntry;
using ip::RouteType;

namespace {

FwdEntry Learned(const char* prefix, const char* next_hop, std::uint32_t metric) {
  return FwdEntry{RouteType::Rip, P(prefix), nullptr, metric, A(next_hop)};
}

// if0 10.0.0.1/24 with neighbours 10.0.0.2 and 10.0.0.3; static routes 172.16.0.0/12 and
// 10.5.0.1/16 (as written) via 10.0.0.2.
std::unique_ptr<ip::IPStack> Router(Peer& a, Peer& b) {
  ip::IPConfig c;
  c.Interfaces = {If("if0", "10.0.0.1", "10.0.0.0/24")};
  c.Neighbors = {{A("10.0.0.2"), a.Endpoint(), "if0"}, {A("10.0.0.3"), b.Endpoint(), "if0"}};
  c.StaticRoutes[P("172.16.0.0/12")] = A("10.0.0.2");
  c.StaticRoutes[P("10.5.0.1/16")] = A("10.0.0.2");
  return ip::IPStack::Initialize(c).value();
}

}  // namespace

TEST(LearnedRoutes, LocalWinsOverStaticAndStaticOverLearned) {
  Peer a, b;
  auto stack = Router(a, b);
  stack->SetLearnedRoutes(
      {Learned("10.0.0.0/24", "10.0.0.3", 2), Learned("172.16.0.0/12", "10.0.0.3", 2),
       Learned("10.5.0.0/16", "10.0.0.3", 2), Learned("192.168.0.0/16", "10.0.0.3", 5)});
  struct Case {
    const char* destination;
    const char* next_hop;
  };
  for (const Case& c : {Case{"10.0.0.77", "10.0.0.77"}, Case{"172.16.1.1", "10.0.0.2"},
                        Case{"10.5.9.9", "10.0.0.2"}, Case{"192.168.3.4", "10.0.0.3"}}) {
    const auto route = stack->LookupRoute(A(c.destination));
    ASSERT_TRUE(route) << c.destination;
    EXPECT_EQ(route->NextHop, A(c.next_hop)) << c.destination;
  }
  const std::string listing = shell::RouteListing(stack->RouteRows());
  EXPECT_NE(listing.find("R 192.168.0.0/16   10.0.0.3    5\n"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("R  10.0.0.0/24"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("R 172.16.0.0/12"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("R  10.5.0.0/16"), std::string::npos) << listing;

  // A withdrawal takes the route away; the fixed routes stay.
  stack->SetLearnedRoutes({});
  const auto route = stack->LookupRoute(A("192.168.3.4"));
  ASSERT_FALSE(route);
  EXPECT_EQ(route.error(), ip::ErrNoRoute);
  EXPECT_TRUE(stack->LookupRoute(A("172.16.1.1")));
}

TEST(LearnedRoutes, LookupsSeeOneWholeTableWhileItIsReplaced) {
  Peer a, b;
  auto stack = Router(a, b);
  // Every published table routes both destinations: a reader that saw a table being rebuilt in
  // place would miss one. The TSan build checks the publication itself.
  const std::vector<FwdEntry> viaA = {Learned("192.168.0.0/16", "10.0.0.2", 3),
                                      Learned("192.168.7.0/24", "10.0.0.2", 3)};
  const std::vector<FwdEntry> viaB = {Learned("192.168.0.0/16", "10.0.0.3", 3),
                                      Learned("192.168.7.0/24", "10.0.0.3", 3)};
  stack->SetLearnedRoutes(viaA);
  std::atomic<bool> stop{false};
  std::atomic<int> failed{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        if (!stack->LookupRoute(A("192.168.7.1"))) ++failed;
        if (!stack->LookupRoute(A("192.168.8.1"))) ++failed;
      }
    });
  }
  for (int i = 0; i < 2000; ++i) stack->SetLearnedRoutes(i % 2 ? viaA : viaB);
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(failed.load(), 0);
}
