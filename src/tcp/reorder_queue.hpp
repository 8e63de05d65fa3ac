#pragma once
// Data that arrived ahead of the next expected byte, held until the bytes before it come. Each
// byte is held at most once: a new range is trimmed against the ranges already held and
// against the right edge of the window, so what is held never exceeds the window. Ranges are
// kept ordered by sequence number (all of them lie within one window, where that order is
// well defined), so an insert takes logarithmic time.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <utility>

#include "tcp/seq.hpp"

namespace tcp {

class ReorderQueue {
 public:
  // At most this many ranges are held (each may keep a whole arriving datagram alive); beyond
  // it new data is dropped, to be sent again.
  static constexpr std::size_t kMaxRanges = 1024;

  // Holds the bytes of data (at seq) that lie before right_edge and are not held yet. The
  // bytes stay in storage, which is kept alive; without storage they are copied.
  void Insert(Seq seq, std::span<const std::uint8_t> data,
              const std::shared_ptr<const void>& storage, Seq right_edge);

  // Hands the held bytes that continue the stream at `next` to place(bytes, seq), in order,
  // up to right_edge; drops what lies before `next`. Returns the new next byte.
  template <class Place>
  Seq TakeFrom(Seq next, Seq right_edge, Place place) {
    while (!held_.empty() && next != right_edge) {
      auto it = held_.begin();
      const Range& r = it->second;
      const Seq start = it->first;
      const Seq end = start + static_cast<std::uint32_t>(r.Data.size());
      if (start > next) break;
      if (end > next) {
        const std::uint32_t from = next - start;
        const std::uint32_t n = std::min<std::uint32_t>(end - next, right_edge - next);
        place(r.Data.subspan(from, n), next);
        next += n;
        if (next != end) break;  // stopped at the right edge: the rest stays held
      }
      bytes_ -= r.Data.size();
      held_.erase(it);
    }
    return next;
  }

  std::size_t Ranges() const { return held_.size(); }
  // The run of held bytes without a gap that holds `seq`, as [first, end); {seq, seq} when no
  // held byte is at seq.
  std::pair<Seq, Seq> RunAround(Seq seq) const;
  std::size_t Bytes() const { return bytes_; }

 private:
  struct Range {
    std::span<const std::uint8_t> Data;
    std::shared_ptr<const void> Storage;
  };
  // Wrap-aware order: all held ranges lie within one window.
  std::map<Seq, Range> held_;  // by first sequence number
  std::size_t bytes_ = 0;
};

}  // namespace tcp
