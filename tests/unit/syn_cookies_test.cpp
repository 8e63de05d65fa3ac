/*
 * Makes SYN cookies for clients with different options, then plays the client's ACK back and
 * checks which connection data is rebuilt. The cookie's sequence number and, where the client uses
 * timestamps, the echoed timestamp carry that data between the two calls. The second call must
 * therefore get the same connection identifier and client sequence number as the first, and a time
 * that is not too late. The first test covers what survives the round trip, the second what makes
 * a returned cookie invalid.
 */
#include "tcp/syn_cookies.hpp"

#include <gtest/gtest.h>

#include "tcp/standard_state.hpp"

namespace {

using tcp::PeerDialect;
using wire::TcpOptions;

const tcp::SocketIdentifier kId{0x0A000001, 9999, 0x0A000002, 40000};
constexpr std::uint32_t kClientIsn = 0xFFFFFFF0;  // wraps in the ACK's numbers

// Builds the dialect of a client's SYN. The segment size goes both into the dialect itself and
// into its options, as a parsed SYN option would; whatever is left out counts as not offered.
PeerDialect Said(bool standard, std::optional<std::uint16_t> mss,
                 std::optional<std::uint8_t> shift = std::nullopt, bool sack = false,
                 bool ts = false) {
  PeerDialect p{standard, mss, {}};
  p.Options.Mss = mss;
  p.Options.WindowShift = shift;
  p.Options.SackPermitted = sack;
  // The echo is 0 because a SYN has no earlier timestamp of ours to return.
  if (ts) p.Options.Ts = wire::Timestamps{1000, 0};
  return p;
}

// The timestamps of the client's ACK: its own clock on, our SYN+ACK's timestamp echoed.
std::optional<wire::Timestamps> AckTimestamps(const tcp::SynCookie& c) {
  // A client whose timestamps were not kept sends none in its ACK either.
  if (!c.Kept.Options.Ts) return std::nullopt;
  return wire::Timestamps{1001, tcp::TimestampOf(c.Stamp)};
}

// What a client said in its SYN, and what the connection the cookie rebuilds takes from it:
// the segment size as the cookie's table holds it; window scale and SACK in the timestamp,
// and without timestamps neither.
TEST(SynCookie, CarriesWhatTheConnectionNeedsOfTheClient) {
  // The fields after the dialect are expected results. The size comes back as the largest table
  // entry that does not exceed the offer: 1300 is below 1360, so it becomes 1220. A shift of 0
  // must stay distinct from no shift at all, since 0 still means that scaling was agreed.
  struct Case {
    const char* name;
    PeerDialect said;
    std::optional<std::uint16_t> mss;  // as rebuilt
    std::optional<std::uint8_t> shift;
    bool sack, ts;
  };
  const Case cases[] = {
      {"a node: no options", Said(false, std::nullopt), std::nullopt, std::nullopt, false, false},
      {"a standard stack without a segment size", Said(true, std::nullopt), std::nullopt,
       std::nullopt, false, false},
      {"1460 bytes: the node's own limit", Said(true, 1460), 1360, std::nullopt, false, false},
      {"1300 bytes: the next smaller size", Said(true, 1300), 1220, std::nullopt, false, false},
      {"536 bytes", Said(true, 536), 536, std::nullopt, false, false},
      {"a kernel's SYN", Said(true, 1460, 7, true, true), 1360, 7, true, true},
      {"shift 14", Said(true, 1460, 14, false, true), 1360, 14, false, true},
      {"shift 0", Said(true, 1460, 0, true, true), 1360, 0, true, true},
      {"timestamps alone", Said(true, 1460, std::nullopt, false, true), 1360, std::nullopt, false,
       true},
      {"without timestamps: no scaling, no SACK", Said(true, 1460, 7, true, false), 1360,
       std::nullopt, false, false},
  };
  // One time serves for making and checking, so the age of the cookie plays no part in these
  // cases.
  const util::Clock::time_point now = util::Clock::now();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<tcp::SynCookie> cookie = tcp::MakeSynCookie(kId, kClientIsn, c.said, now);
    ASSERT_TRUE(cookie);
    // The SYN+ACK answers what the cookie keeps; its timestamp never runs ahead of the clock.
    EXPECT_EQ(cookie->Kept.Options.WindowShift, c.shift);
    EXPECT_EQ(cookie->Kept.Options.SackPermitted, c.sack);
    EXPECT_EQ(cookie->Kept.Options.Ts.has_value(), c.ts);
    EXPECT_LE(cookie->Stamp, now);
    // The stamp may lag because low bits of the timestamp carry options: the flips in the next
    // test show 0x1 belonging to the shift and 0x10 to SACK. The lag must stay below 32 ms.
    EXPECT_LT(now - cookie->Stamp, std::chrono::milliseconds(32));
    const std::optional<PeerDialect> back =
        tcp::CheckSynCookie(kId, kClientIsn, cookie->Isn, AckTimestamps(*cookie), now);
    ASSERT_TRUE(back);
    // The first two rows both lack a segment size and differ just in this flag, so the cookie has
    // to carry it separately.
    EXPECT_EQ(back->Standard, c.said.Standard);
    EXPECT_EQ(back->Mss, c.mss);
    EXPECT_EQ(back->Options.WindowShift, c.shift);
    EXPECT_EQ(back->Options.SackPermitted, c.sack);
    ASSERT_EQ(back->Options.Ts.has_value(), c.ts);
    if (c.ts) {
      EXPECT_EQ(back->Options.Ts->Value, 1001u);  // the ACK's, for the echo
    }
  }
  // Smaller than any size a cookie holds: not answered with one.
  EXPECT_FALSE(tcp::MakeSynCookie(kId, kClientIsn, Said(true, 500), now));
}

// Each rejected case departs from a good one in a single input, so a failure points at the check
// that was lost. The lifetime is pinned from both sides: accepted after 60 seconds, rejected after
// 130.
TEST(SynCookie, OnlyTheSameSynWithinItsLifetimeBringsItBack) {
  const util::Clock::time_point made = util::Clock::now();
  const tcp::SynCookie node = *tcp::MakeSynCookie(kId, kClientIsn, {}, made);
  const tcp::SynCookie kernel =
      *tcp::MakeSynCookie(kId, kClientIsn, Said(true, 1460, 7, true, true), made);
  const std::optional<wire::Timestamps> ts = AckTimestamps(kernel);
  struct Case {
    const char* name;
    const tcp::SynCookie& made;
    std::uint32_t isn, cookie;
    std::optional<wire::Timestamps> ts;
    util::Clock::time_point at;
    // Held by reference, so the identifiers named in the table must outlive it.
    const tcp::SocketIdentifier& id;
    bool good;
  };
  tcp::SocketIdentifier other = kId;
  other.RemotePort = 40001;
  // Takes the timestamps by value, so the shared ts stays intact for the other rows. They must be
  // present, as the echo is changed without a check.
  const auto flip = [](std::optional<wire::Timestamps> t, std::uint32_t bits) {
    t->Echo ^= bits;
    return t;
  };
  const Case cases[] = {
      {"a minute on", node, kClientIsn, node.Isn, {}, made + std::chrono::seconds(60), kId, true},
      {"two minutes on",
       node,
       kClientIsn,
       node.Isn,
       {},
       made + std::chrono::seconds(130),
       kId,
       false},
      {"a hash bit", node, kClientIsn, node.Isn ^ 0x100, {}, made, kId, false},
      {"its data", node, kClientIsn, node.Isn ^ 0x1, {}, made, kId, false},
      {"another SYN", node, kClientIsn + 1, node.Isn, {}, made, kId, false},
      {"another port", node, kClientIsn, node.Isn, {}, made, other, false},
      {"with timestamps", kernel, kClientIsn, kernel.Isn, ts, made, kId, true},
      {"and a minute on", kernel, kClientIsn, kernel.Isn, ts, made + std::chrono::seconds(60), kId,
       true},
      {"the timestamp left out", kernel, kClientIsn, kernel.Isn, {}, made, kId, false},
      {"another SACK bit echoed", kernel, kClientIsn, kernel.Isn, flip(ts, 0x10), made, kId, false},
      {"another shift echoed", kernel, kClientIsn, kernel.Isn, flip(ts, 0x1), made, kId, false},
      {"the timestamp's upper bits are not the cookie's", kernel, kClientIsn, kernel.Isn,
       flip(ts, 0x100), made, kId, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tcp::CheckSynCookie(c.id, c.isn, c.cookie, c.ts, c.at).has_value(), c.good);
  }
}

}  // namespace
