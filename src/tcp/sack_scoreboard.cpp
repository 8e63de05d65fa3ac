#include "tcp/sack_scoreboard.hpp"

namespace tcp {

namespace {

std::uint32_t LengthAbove(const Segment& s, Seq una) {
  const Seq start = SeqMax(s.StartSeq, una);
  return s.EndSeq > start ? s.EndSeq - start : 0;
}

}  // namespace

std::uint32_t SackScoreboard::TakeBlocks(std::deque<Segment>& segs,
                                         std::span<const wire::SackBlock> blocks, Seq una) {
  std::uint32_t newly = 0;
  for (const wire::SackBlock& b : blocks) {
    const Seq left(b.Left);
    const Seq right(b.Right);
    if (right <= una || right <= left) continue;
    for (Segment& s : segs) {
      if (s.StartSeq >= right) break;
      if (!s.Sacked && s.StartSeq >= left && s.EndSeq <= right) {
        s.Sacked = true;
        newly += s.EndSeq - s.StartSeq;
      }
    }
  }
  return newly;
}

void SackScoreboard::MarkLost(std::deque<Segment>& segs, std::uint32_t mss) {
  int sacked_above = 0;
  std::uint32_t sacked_bytes_above = 0;
  for (auto it = segs.rbegin(); it != segs.rend(); ++it) {
    if (it->Sacked) {
      ++sacked_above;
      sacked_bytes_above += it->EndSeq - it->StartSeq;
      continue;
    }
    if (sacked_above >= kDupThresh || sacked_bytes_above > (kDupThresh - 1) * mss) {
      it->Lost = true;
    }
  }
}

std::uint32_t SackScoreboard::Pipe(const std::deque<Segment>& segs, Seq una) {
  std::uint32_t pipe = 0;
  for (const Segment& s : segs) {
    if (s.Sacked) continue;
    const std::uint32_t n = LengthAbove(s, una);
    if (!s.Lost) pipe += n;
    if (s.Retransmitted) pipe += n;
  }
  return pipe;
}

std::uint32_t SackScoreboard::SackedBytes(const std::deque<Segment>& segs) {
  std::uint32_t n = 0;
  for (const Segment& s : segs) {
    if (s.Sacked) n += s.EndSeq - s.StartSeq;
  }
  return n;
}

std::optional<std::size_t> SackScoreboard::NextHole(const std::deque<Segment>& segs) {
  for (std::size_t i = 0; i < segs.size(); ++i) {
    const Segment& s = segs[i];
    if (s.Lost && !s.Sacked && !s.Retransmitted) return i;
  }
  return std::nullopt;
}

}  // namespace tcp
