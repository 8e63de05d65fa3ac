#include "tcp/reorder_queue.hpp"

#include <algorithm>
#include <vector>

namespace tcp {

void ReorderQueue::Insert(Seq seq, std::span<const std::uint8_t> data,
                          const std::shared_ptr<const void>& storage, Seq right_edge) {
  if (seq >= right_edge) return;
  data = data.first(std::min<std::size_t>(data.size(), right_edge - seq));
  std::shared_ptr<const void> owner = storage;
  if (!owner && !data.empty()) {
    auto copy = std::make_shared<std::vector<std::uint8_t>>(data.begin(), data.end());
    data = *copy;
    owner = std::move(copy);
  }
  // Walks the gaps between the ranges held, from the one that starts at or before seq.
  auto it = held_.upper_bound(seq);
  if (it != held_.begin()) {
    auto prev = std::prev(it);
    const Seq prev_end = prev->first + static_cast<std::uint32_t>(prev->second.Data.size());
    if (prev_end > seq) {
      const std::uint32_t cut = std::min<std::uint32_t>(prev_end - seq, data.size());
      data = data.subspan(cut);
      seq += cut;
    }
  }
  while (!data.empty()) {
    if (held_.size() >= kMaxRanges) return;
    // The next held range, if it starts inside what is left, ends this piece.
    std::uint32_t piece = static_cast<std::uint32_t>(data.size());
    if (it != held_.end() && it->first < seq + piece) piece = it->first - seq;
    if (piece != 0) {
      held_.emplace_hint(it, seq, Range{data.first(piece), owner});
      bytes_ += piece;
    }
    data = data.subspan(piece);
    seq += piece;
    if (it == held_.end() || data.empty()) break;
    // Skip what the next held range already has.
    const std::uint32_t covered =
        std::min<std::uint32_t>(static_cast<std::uint32_t>(it->second.Data.size()), data.size());
    data = data.subspan(covered);
    seq += covered;
    ++it;
  }
}

std::pair<Seq, Seq> ReorderQueue::RunAround(Seq seq) const {
  auto it = held_.upper_bound(seq);
  if (it == held_.begin()) return {seq, seq};
  --it;
  auto end_of = [](const auto& entry) {
    return entry.first + static_cast<std::uint32_t>(entry.second.Data.size());
  };
  if (end_of(*it) <= seq) return {seq, seq};
  Seq first = it->first;
  for (auto back = it; back != held_.begin();) {
    auto prev = std::prev(back);
    if (end_of(*prev) != first) break;
    first = prev->first;
    back = prev;
  }
  Seq end = end_of(*it);
  for (auto next = std::next(it); next != held_.end() && next->first == end; ++next) {
    end = end_of(*next);
  }
  return {first, end};
}

}  // namespace tcp
