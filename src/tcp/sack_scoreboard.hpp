#pragma once
// The sender's scoreboard of the standard profile (RFC 6675): which of the segments in flight
// the peer holds (its SACK blocks), which are taken for lost, and the estimate of what is
// still in the network ("pipe"). It works on the sender's records of the segments in flight,
// oldest first; segment boundaries are those sent, so a block covers whole segments.

#include <cstdint>
#include <deque>
#include <optional>
#include <span>

#include "tcp/records.hpp"
#include "wire/tcp_options.hpp"

namespace tcp {

class SackScoreboard {
 public:
  // RFC 6675 2: DupThresh.
  static constexpr int kDupThresh = 3;

  // Marks each segment that lies wholly within one of the blocks as held by the peer. Blocks
  // at or below `una` (a D-SACK, or stale) are ignored. Returns the bytes newly marked.
  static std::uint32_t TakeBlocks(std::deque<Segment>& segs,
                                  std::span<const wire::SackBlock> blocks, Seq una);
  // RFC 6675 4 IsLost: marks each unSACKed segment above which the peer holds kDupThresh
  // segments, or more than (kDupThresh - 1) * mss bytes, as lost. A segment once lost stays so.
  static void MarkLost(std::deque<Segment>& segs, std::uint32_t mss);
  // RFC 6675 4 SetPipe: the unSACKed bytes not taken for lost, and the bytes retransmitted,
  // counting only what lies above `una`.
  static std::uint32_t Pipe(const std::deque<Segment>& segs, Seq una);
  static std::uint32_t SackedBytes(const std::deque<Segment>& segs);
  // RFC 6675 4 NextSeg (1): the oldest segment taken for lost, not held and not yet sent again.
  static std::optional<std::size_t> NextHole(const std::deque<Segment>& segs);
};

}  // namespace tcp
