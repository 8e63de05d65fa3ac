#include "tcp/sack_blocks.hpp"

namespace tcp {

namespace {

bool Overlaps(const wire::SackBlock& a, const wire::SackBlock& b) {
  return Seq(a.Left) <= Seq(b.Right) && Seq(b.Left) <= Seq(a.Right);
}

}  // namespace

void SackBlocksToSend::Arrived(wire::SackBlock run) {
  std::array<wire::SackBlock, wire::kMaxSackBlocks> next{};
  std::size_t n = 0;
  next[n++] = run;
  for (std::size_t i = 0; i < count_ && n < next.size(); ++i) {
    if (!Overlaps(blocks_[i], run)) next[n++] = blocks_[i];
  }
  blocks_ = next;
  count_ = n;
}

void SackBlocksToSend::Acknowledged(Seq rcv_nxt) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < count_; ++i) {
    if (Seq(blocks_[i].Right) > rcv_nxt) blocks_[n++] = blocks_[i];
  }
  count_ = n;
}

}  // namespace tcp
