#pragma once
// The SACK blocks a standard-profile receiver reports (RFC 2018 4): the first block holds the
// segment that arrived last, the others repeat the blocks reported most recently, none covers
// bytes already acknowledged, and no two report the same bytes.

#include <array>
#include <cstddef>
#include <span>

#include "tcp/seq.hpp"
#include "wire/tcp_options.hpp"

namespace tcp {

class SackBlocksToSend {
 public:
  // Data arrived out of order; `run` is the held run of bytes that now contains it.
  void Arrived(wire::SackBlock run);
  // The next expected byte moved to rcv_nxt: blocks it reached are gone.
  void Acknowledged(Seq rcv_nxt);
  std::span<const wire::SackBlock> Blocks() const { return {blocks_.data(), count_}; }

 private:
  std::array<wire::SackBlock, wire::kMaxSackBlocks> blocks_{};
  std::size_t count_ = 0;
};

}  // namespace tcp
