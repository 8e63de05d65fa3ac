#include "tcp/syn_cookies.hpp"

#include <gtest/gtest.h>

namespace {

using tcp::PeerDialect;

const tcp::SocketIdentifier kId{0x0A000001, 9999, 0x0A000002, 40000};
constexpr std::uint32_t kClientIsn = 0xFFFFFFF0;  // wraps in the ACK's numbers

// What a client said in its SYN, and what the connection the cookie rebuilds takes from it.
TEST(SynCookie, CarriesWhatTheConnectionNeedsOfTheClient) {
  struct Case {
    const char* name;
    PeerDialect said;
    std::optional<std::uint16_t> mss;  // as rebuilt
  };
  const Case cases[] = {
      {"a node: no options", {false, std::nullopt}, std::nullopt},
      {"a standard stack without a segment size", {true, std::nullopt}, std::nullopt},
      {"1460 bytes: the node's own limit", {true, 1460}, 1360},
      {"1300 bytes: the next smaller size", {true, 1300}, 1220},
      {"536 bytes", {true, 536}, 536},
  };
  const util::Clock::time_point now = util::Clock::now();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::uint32_t> cookie = tcp::MakeSynCookie(kId, kClientIsn, c.said, now);
    ASSERT_TRUE(cookie);
    const std::optional<PeerDialect> back = tcp::CheckSynCookie(kId, kClientIsn, *cookie, now);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Standard, c.said.Standard);
    EXPECT_EQ(back->Mss, c.mss);
  }
  // Smaller than any size a cookie holds: not answered with one.
  EXPECT_FALSE(tcp::MakeSynCookie(kId, kClientIsn, {true, 500}, now));
}

TEST(SynCookie, OnlyTheSameSynWithinItsLifetimeBringsItBack) {
  const util::Clock::time_point made = util::Clock::now();
  const std::uint32_t cookie = *tcp::MakeSynCookie(kId, kClientIsn, {}, made);
  EXPECT_TRUE(tcp::CheckSynCookie(kId, kClientIsn, cookie, made + std::chrono::seconds(60)));
  EXPECT_FALSE(tcp::CheckSynCookie(kId, kClientIsn, cookie, made + std::chrono::seconds(130)));
  EXPECT_FALSE(tcp::CheckSynCookie(kId, kClientIsn, cookie ^ 0x100, made));
  EXPECT_FALSE(tcp::CheckSynCookie(kId, kClientIsn, cookie ^ 0x1, made));  // its data too
  EXPECT_FALSE(tcp::CheckSynCookie(kId, kClientIsn + 1, cookie, made));
  tcp::SocketIdentifier other = kId;
  other.RemotePort = 40001;
  EXPECT_FALSE(tcp::CheckSynCookie(other, kClientIsn, cookie, made));
}

}  // namespace
