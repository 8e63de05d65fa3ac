/*
 * Keeps the retry deadline and attempt count in the machine's data, by a fixed schedule or by the
 * connection's RTO, depending on the profile.
 */
#include "tcp/control_retry.hpp"

#include "tcp/retry.hpp"

namespace tcp {

namespace {

bool Opening(const MachineData& c) {
  return c.State == SocketState::SynSent || c.State == SocketState::SynReceived;
}

}  // namespace

void StartRetries(MachineData& c, util::Clock::time_point now) {
  c.Attempt = 0;
  if (c.Standard()) c.Std.FirstTimeout.reset();
  RestartRetryWait(c, now);
}

void RestartRetryWait(MachineData& c, util::Clock::time_point now) {
  if (c.Standard()) {
    c.RetryAt = now + c.Std.Rto.Rto();
  } else {
    c.RetryAt = now + RetryWait(c.Attempt);
  }
}

bool NextRetry(MachineData& c, util::Clock::time_point now) {
  if (!c.Standard()) {
    if (c.Attempt == kRetryAttempts - 1) return false;
    ++c.Attempt;
    c.RetryAt = now + RetryWait(c.Attempt);
    return true;
  }
  const auto give_up = Opening(c) ? std::chrono::nanoseconds(kStandardSynGiveUp)
                                  : std::chrono::nanoseconds(kStandardGiveUp);
  // The first expiry only starts the clock: if it comes 1 s after the SYN, an expiry at 181 s or
  // later gives up.
  if (!c.Std.FirstTimeout) {
    c.Std.FirstTimeout = now;
  } else if (now - *c.Std.FirstTimeout >= give_up) {
    return false;
  }
  ++c.Attempt;
  // Backs off before the RTO is read, so the new wait is already the longer one.
  c.Std.Rto.BackOff();
  c.RetryAt = now + c.Std.Rto.Rto();
  return true;
}

void HandshakeRetriesDone(MachineData& c) {
  if (!c.Standard()) return;
  c.Std.FirstTimeout.reset();
  // Attempt must still hold the handshake's count here; StartRetries zeroes it.
  if (c.Attempt != 0) c.Std.Rto.RestartAfterSynLoss();
}

}  // namespace tcp
