#pragma once
// The two ways this node's TCP speaks. Classic: the protocol as it always was between nodes (no
// options, a 16-bit window, the classic timer and "tahoe"). Standard: today's TCP (RFC 9293)
// with window scaling and timestamps (RFC 7323), SACK (RFC 2018) and its loss recovery
// (RFC 6675), the timer of RFC 6298 and a choice of congestion control. A connection's profile
// is fixed when it opens: a node's option-less SYN is always answered in the classic profile,
// a standard stack's SYN (one with options) always in the standard one.

#include <cstdint>
#include <optional>
#include <string_view>

#include "tcp/congestion.hpp"

namespace tcp {

enum class Profile : std::uint8_t { Classic, Standard };

std::optional<Profile> ProfileFromName(std::string_view name);
const char* ProfileName(Profile p);

// Every segment of a standard-profile connection leaves with this TTL (RFC 1700's default), so
// that paths longer than the classic TTL carry it.
inline constexpr std::uint8_t kStandardTtl = 64;
// The receive ring of a standard-profile connection; its window is announced scaled.
inline constexpr std::uint32_t kStandardReceiveBuffer = 1u << 20;
// The send ring of a standard-profile connection: what is in flight can reach the peer's
// window of the same size (a 10 Mbit/s path of 100 ms with a queue of four times its
// bandwidth-delay product holds 625 kB). Like every ring it takes storage only as it fills.
inline constexpr std::uint32_t kStandardSendBuffer = 1u << 20;

// The smallest shift that brings `buffer` into the 16-bit window field (RFC 7323 2.3).
std::uint8_t WindowShiftFor(std::uint32_t buffer);

// What a node uses where a connection's opener does not say: the profile of its own opens, and
// the congestion control of its connections.
struct TcpDefaults {
  Profile DefaultProfile = Profile::Classic;
  CongestionControl Congestion = CongestionControl::None;
};

// The algorithm a command names: "tahoe" in either profile; "reno", "newreno" and "cubic" need
// (and choose) the standard profile; any other word is no congestion control.
struct AlgorithmChoice {
  CongestionControl Cc = CongestionControl::None;
  bool NeedsStandard = false;
};
AlgorithmChoice AlgorithmFromName(std::string_view name);
// The name of a known algorithm ("none" for none); nullopt for a word that names none.
std::optional<CongestionControl> KnownAlgorithm(std::string_view name);

}  // namespace tcp
