#pragma once
// What a standard-profile connection keeps beside the classic fields: the options both sides
// agreed on, the echo of the peer's timestamps, the RFC 6298 timer, the window rule and the
// loss-recovery state, and the SACK blocks it reports. A classic connection leaves it unused.

#include <cstdint>
#include <memory>
#include <optional>

#include "tcp/congestion.hpp"
#include "tcp/congestion_window.hpp"
#include "tcp/rto.hpp"
#include "tcp/sack_blocks.hpp"
#include "tcp/seq.hpp"
#include "util/clock.hpp"

namespace tcp {

// RFC 9293 3.8.3: a sender gives up (R2) after at least 100 s of retransmissions.
inline constexpr std::chrono::seconds kStandardGiveUp{100};
// RFC 7323 5.5: a peer's timestamp kept this long may have wrapped past ours (at the fastest
// clock RFC 7323 allows, 2^31 ticks of 1 ms are 24.8 days), so it no longer rejects segments.
inline constexpr std::chrono::hours kPawsIdle{24 * 24};
// RFC 8985 7.2: the longest a peer may delay the acknowledgement of a lone segment (WCDelAckT).
inline constexpr std::chrono::milliseconds kWorstCaseDelayedAck{200};
// The shortest wait for a tail loss probe: a loaded machine's scheduling delays exceed twice a
// loopback round trip, and a probe then goes for nothing (the Linux kernel keeps 2 to 10 ms).
inline constexpr std::chrono::milliseconds kMinProbeWait{10};
// RFC 7323 Appendix A: the timestamps option as every segment carries it, two NOPs before it.
inline constexpr std::uint16_t kTimestampOptionBytes = 12;
// The segments of new data a tail loss probe sends at most (standard_sender.cpp says why two).
inline constexpr std::uint32_t kProbeSegments = 2;
// RFC 5681 3.2: the duplicate acknowledgement that starts fast retransmit.
inline constexpr int kStandardDupAcks = 3;

// The options in force on the connection (RFC 7323 and RFC 2018: each only when both SYNs
// carried it).
struct NegotiatedOptions {
  bool Sack = false;
  bool Timestamps = false;
  bool WindowScale = false;
  std::uint8_t SndShift = 0;  // applied to the peer's window fields
  std::uint8_t RcvShift = 0;  // applied to ours
};

// Our timestamp clock: milliseconds of `now` (RFC 7323 5.4), modulo 2^32.
inline std::uint32_t TimestampOf(util::Clock::time_point now) {
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
}

struct StandardSide {
  NegotiatedOptions Opt;
  std::uint32_t TsRecent = 0;  // the peer's latest timestamp, echoed (RFC 7323 4.3)
  // When TsRecent was last taken after the handshake (unset: the SYN's).
  std::optional<util::Clock::time_point> TsRecentAt;
  // The time of the latest input: our timestamps are its milliseconds (RFC 7323 5.4).
  util::Clock::time_point Now{};
  Rfc6298Rto Rto;
  CongestionControl Cc = CongestionControl::None;
  std::unique_ptr<WindowRule> Rule;
  // Fast recovery (entered on a loss the acknowledgements show) as opposed to the recovery
  // after a timeout; both last until the acknowledgement reaches the recovery point.
  bool FastRecovery = false;
  int DupAcks = 0;  // duplicate acknowledgements since the last one that moved
  // The first timeout since the acknowledgement last moved: the give-up counts from it.
  std::optional<util::Clock::time_point> FirstTimeout;
  SackBlocksToSend Blocks;
  std::uint32_t Retransmits = 0;  // segments sent again, over the connection's life
  // The tail loss probe (RFC 8985 7). RtoAt is the timer of RFC 6298; while ProbeArmed the
  // retransmission deadline is the probe's, earlier. From a probe until the acknowledgement
  // reaches TlpEnd (the next byte to send then) an episode lasts: TlpResent when the probe
  // sent the last segment again (from TlpStart), TlpDuplicate once the peer reported receiving
  // that twice (a DSACK, RFC 2883), so that nothing was lost.
  util::Clock::time_point RtoAt{};
  bool ProbeArmed = false;
  std::optional<Seq> TlpEnd;
  Seq TlpStart;
  bool TlpResent = false;
  bool TlpDuplicate = false;
};

}  // namespace tcp
