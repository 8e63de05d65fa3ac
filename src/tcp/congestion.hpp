#pragma once
// Congestion control of a classic-profile sender. With "tahoe" the congestion window bounds
// what is in flight: it doubles per window acknowledged below the slow-start threshold and grows
// by a segment per window above it (slow start and congestion avoidance of RFC 5681 3.1,
// counted per window rather than per acknowledgement); a loss (a timeout, or the third
// duplicate acknowledgement: fast retransmit of RFC 5681 3.2 without its fast recovery) sets the
// threshold to half of what was in flight (RFC 5681 3.1 (4)) and restarts from one segment.
// Without it the peer's window alone bounds the sender.

#include <cstdint>
#include <string_view>

namespace tcp {

// The largest payload this node puts in a segment.
inline constexpr std::uint16_t kMaxSegmentPayload = 1360;

enum class CongestionControl : std::uint8_t { None, Tahoe, Reno, NewReno, Cubic };
// In the classic profile: "tahoe" switches congestion control on; any other text means none.
CongestionControl CongestionControlFromName(std::string_view name);

class Congestion {
 public:
  // Three segments; the slow-start threshold is ten times that.
  static constexpr std::uint16_t kInitialWindow = 3 * kMaxSegmentPayload;
  static constexpr std::uint16_t kInitialThreshold = 30 * kMaxSegmentPayload;
  // Windows are 16-bit, like the peer's: they saturate here instead of wrapping.
  static constexpr std::uint32_t kMaxWindow = 65535;
  // The duplicate acknowledgement that shows a loss (fast retransmit).
  static constexpr int kDuplicateAcks = 3;

  void Set(CongestionControl algorithm) { algorithm_ = algorithm; }
  bool On() const { return algorithm_ == CongestionControl::Tahoe; }

  std::uint16_t Cwnd() const { return cwnd_; }
  std::uint16_t Ssthresh() const { return ssthresh_; }
  std::uint16_t BytesAcknowledged() const { return bytes_acked_; }
  int DuplicateAcks() const { return duplicate_acks_; }

  // The window the sender may fill, given the peer's: the congestion window when it is on and
  // the smaller one.
  std::uint32_t Window(std::uint32_t peer_window) const {
    return On() && cwnd_ < peer_window ? cwnd_ : peer_window;
  }

  // An acknowledgement took `newly_acked` more bytes: grows the window once a whole window's
  // worth is acknowledged, the bytes beyond it counting toward the next.
  void Acknowledged(std::uint32_t newly_acked);
  // A duplicate acknowledgement. Returns true for the one that shows a loss, unless the loss
  // was already acted on (`recovering`).
  bool Duplicate(bool recovering);
  // A loss with `flight` bytes in flight: the threshold becomes half of that (at least two
  // segments), the window one segment.
  void Lost(std::uint32_t flight, std::uint16_t mss);

 private:
  CongestionControl algorithm_ = CongestionControl::None;
  std::uint16_t cwnd_ = kInitialWindow;
  std::uint16_t ssthresh_ = kInitialThreshold;
  std::uint16_t bytes_acked_ = 0;  // toward the next growth of the window
  int duplicate_acks_ = 0;         // since the window last grew
};

}  // namespace tcp
