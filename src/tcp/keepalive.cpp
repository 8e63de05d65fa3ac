/*
 * Runs the keep-alive timer on the two fields KeepAliveAt and KeepAliveSent. Hearing the peer
 * zeroes the count and moves the deadline out again; a due deadline sends a probe, or is dropped
 * when the state no longer waits for data, or closes the connection.
 */
#include "tcp/keepalive.hpp"

#include "tcp/segment_builder.hpp"
#include "tcp/steps.hpp"

namespace tcp {

namespace {

// Probes go out while the peer's data may still come.
bool AwaitsData(const MachineData& c) {
  switch (c.State) {
    case SocketState::Established:
    case SocketState::FinWait1:
    case SocketState::FinWait2:
      return !c.PeerFinReceived;
    default:
      return false;
  }
}

}  // namespace

void SetKeepAlive(MachineData& c, bool on, util::Clock::time_point now) {
  c.KeepAlive = on;
  c.KeepAliveSent = 0;
  if (on) {
    c.KeepAliveAt = now + kKeepAliveIdle;
  } else {
    c.KeepAliveAt.reset();
  }
}

void PeerHeard(MachineData& c, util::Clock::time_point now) {
  if (!c.KeepAlive) return;
  c.KeepAliveSent = 0;
  c.KeepAliveAt = now + kKeepAliveIdle;
}

void OnKeepAliveDue(MachineData& c, util::Clock::time_point now, Outbox& out) {
  if (!c.KeepAliveAt || now < *c.KeepAliveAt) return;
  if (!AwaitsData(c)) {
    // KeepAlive itself stays on, so the next PeerHeard sets a deadline again.
    c.KeepAliveAt.reset();
    return;
  }
  // Tested before sending, so the last probe also gets a full interval for its answer: peer heard
  // at 0 s, probes at 20, 30, 40 and 50 s, the end at 60 s.
  if (c.KeepAliveSent == kKeepAliveProbes) {
    c.KeepAliveAt.reset();
    c.TimedOut = true;
    SetState(c, SocketState::Closed, out);
    out.Report(EventKind::KeepAliveGaveUp);
    return;
  }
  out.Segments.push_back(CreateTCPPacket(c, c.SndNxt - 1, wire::kAck));
  ++c.KeepAliveSent;
  c.KeepAliveAt = now + kKeepAliveInterval;
}

}  // namespace tcp
