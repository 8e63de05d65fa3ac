/*
 * Judges resets and acknowledgement numbers by distance modulo 2^32, and limits challenge ACKs
 * with a counter kept in the connection.
 */
#include "tcp/segment_checks.hpp"

#include "tcp/segment_builder.hpp"

namespace tcp {

ResetCheck CheckReset(const MachineData& c, const wire::TcpPacket& seg) {
  // RcvNxt never counts the peer's FIN; a peer that sent it resets one further on.
  const Seq next = c.RcvNxt + (c.PeerFinReceived ? 1 : 0);
  const Seq seq(seg.Header.SeqNum);
  if (seq == next) return ResetCheck::Accept;
  const std::uint32_t window = std::max<std::uint32_t>(c.RcvWnd(), 1);
  // The distance is unsigned: with next 1000, seq 999 gives 2^32 - 1 and is dropped.
  return seq - next < window ? ResetCheck::Challenge : ResetCheck::Drop;
}

bool AcknowledgementAcceptable(const MachineData& c, const wire::TcpPacket& seg) {
  const Seq lowest = c.SndUna - kMaxSendWindow;
  // Measuring both from lowest survives wrapping: SndUna 100 and HighestSent 300 accept 301 (65736
  // <= 65736), not 302.
  return Seq(seg.Header.AckNum) - lowest <= (c.HighestSent() + 1) - lowest;
}

void QueueChallengeAck(MachineData& c, util::Clock::time_point now, Outbox& out) {
  if (now - c.ChallengePeriodStart >= kChallengeAckPeriod) {
    c.ChallengePeriodStart = now;
    c.ChallengeAcks = 0;
  }
  if (c.ChallengeAcks >= kChallengeAckLimit) return;
  ++c.ChallengeAcks;
  QueueAck(c, out);
}

}  // namespace tcp
