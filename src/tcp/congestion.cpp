/*
 * Moves a 16-bit window up on acknowledgements and down on losses, working in 32 bits and capping
 * before each narrowing.
 */
#include "tcp/congestion.hpp"

#include <algorithm>

namespace tcp {

CongestionControl CongestionControlFromName(std::string_view name) {
  return name == "tahoe" ? CongestionControl::Tahoe : CongestionControl::None;
}

void Congestion::Acknowledged(std::uint32_t newly_acked) {
  const std::uint32_t acked = bytes_acked_ + newly_acked;
  if (acked < cwnd_) {
    bytes_acked_ = static_cast<std::uint16_t>(acked);
    return;
  }
  // Slow start below the threshold, congestion avoidance above it.
  const std::uint32_t grown = cwnd_ < ssthresh_ ? 2u * cwnd_ : cwnd_ + kMaxSegmentPayload;
  // Uses the old window, so it comes before cwnd_ changes: with cwnd_ 4080 and 5000 acknowledged,
  // 920 carries over.
  bytes_acked_ = static_cast<std::uint16_t>(std::min<std::uint32_t>(acked - cwnd_, kMaxWindow));
  cwnd_ = static_cast<std::uint16_t>(std::min<std::uint32_t>(grown, kMaxWindow));
  duplicate_acks_ = 0;
}

bool Congestion::Duplicate(bool recovering) {
  // Equality reports just the third duplicate; later ones return false until growth clears the
  // count.
  if (++duplicate_acks_ != kDuplicateAcks) return false;
  return !recovering;
}

void Congestion::Lost(std::uint32_t flight, std::uint16_t mss) {
  const std::uint32_t floor = 2u * mss;
  ssthresh_ =
      static_cast<std::uint16_t>(std::min<std::uint32_t>(std::max(flight / 2, floor), kMaxWindow));
  cwnd_ = mss;
  bytes_acked_ = 0;
}

}  // namespace tcp
