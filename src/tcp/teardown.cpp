#include "tcp/teardown.hpp"

#include "tcp/control_retry.hpp"
#include "tcp/segment_builder.hpp"
#include "tcp/steps.hpp"

namespace tcp {

namespace {

void EnterTimeWait(MachineData& c, util::Clock::time_point now, Outbox& out) {
  SetState(c, SocketState::TimeWait, out);
  c.RetryAt.reset();
  c.TimeWaitEnd = now + kTimeWait;
}

void EnterFinWait2(MachineData& c, util::Clock::time_point now, Outbox& out) {
  SetState(c, SocketState::FinWait2, out);
  c.RetryAt.reset();
  // After a full close nobody reads what the peer still sends: do not wait for ever.
  if (c.ReadClose) c.FinWait2End = now + kFinWait2Timeout;
}

// The acknowledgement of the peer's FIN: its number plus one, in every state (also LAST_ACK,
// where the peer resends its FIN because it missed our first acknowledgement).
void QueueFinAck(MachineData& c, Outbox& out) {
  out.Segments.push_back(CreateTCPPacket(c, c.SndNxt, wire::kAck, c.RcvNxt + 1));
}

}  // namespace

void RequestClose(MachineData& c, util::Clock::time_point now, Outbox& out) {
  const SocketState s = c.State;
  if (s != SocketState::Established && s != SocketState::CloseWait) return;
  c.CloseRequested = true;
  SendFinWhenDrained(c, now, out);
}

void SendFinWhenDrained(MachineData& c, util::Clock::time_point now, Outbox& out) {
  if (!c.CloseRequested || c.FinSent || !c.TimeToFin()) return;
  const SocketState s = c.State;
  if (s == SocketState::Established) {
    SetState(c, SocketState::FinWait1, out);
  } else if (s == SocketState::CloseWait) {
    SetState(c, SocketState::LastAck, out);
  } else {
    return;
  }
  c.FinRcvNxt = c.RcvNxt;
  c.FinSeq = c.SndNxt;
  c.FinSent = true;
  c.FinBytes = CreateTCPPacket(c, c.SndNxt, wire::kFinAck);
  out.Segments.push_back(c.FinBytes.Copy());
  StartRetries(c, now);
}

void CheckFinAcknowledged(MachineData& c, const wire::TcpPacket& seg, util::Clock::time_point now,
                          Outbox& out) {
  if (!c.FinSent || c.FinAcked) return;
  const std::uint8_t flags = seg.Header.Flags & wire::kControlBits;
  const Seq ack(seg.Header.AckNum);
  const bool by_number = (flags & wire::kAck) != 0 && ack > c.FinSeq;
  // In LAST_ACK the peer has sent everything: a pure ACK at FinRcvNxt can only be the last one.
  // (In FIN_WAIT_1 a late duplicate ACK looks the same and would strand an unacknowledged FIN.)
  const bool by_sequence = c.State == SocketState::LastAck && flags == wire::kAck &&
                           seg.Payload.empty() && Seq(seg.Header.SeqNum) == c.FinRcvNxt;
  if (!by_number && !by_sequence) return;
  c.FinAcked = true;
  // A standard peer counts our FIN as one sequence number: what follows it carries FinSeq + 1.
  if (by_number && ack == c.FinSeq + 1) c.SndNxt = c.FinSeq + 1;
  switch (c.State) {
    case SocketState::FinWait1:
      EnterFinWait2(c, now, out);
      break;
    case SocketState::Closing:
      EnterTimeWait(c, now, out);
      break;
    case SocketState::LastAck:
      c.RetryAt.reset();
      SetState(c, SocketState::Closed, out);
      out.Report(EventKind::Closed);
      break;
    default:
      break;
  }
}

bool TakePeerFin(MachineData& c, Seq fin_seq, Seq fin_ack, util::Clock::time_point now,
                 Outbox& out) {
  if (fin_seq > c.RcvNxt) {
    c.PeerFinAt = fin_seq;  // data before it is missing
    return false;
  }
  if (fin_seq != c.RcvNxt) return false;  // a stale FIN from before data we already took
  c.PeerFinAt.reset();
  const bool first = !c.PeerFinReceived;
  c.PeerFinReceived = true;
  switch (c.State) {
    case SocketState::Established:
      SetState(c, SocketState::CloseWait, out);
      break;
    case SocketState::FinWait1:
      // The FINs crossed. What we send from here on follows our FIN: a standard peer has
      // counted it and drops a segment that repeats its number as old.
      c.SndNxt = c.FinSeq + 1;
      SetState(c, SocketState::Closing, out);
      break;
    case SocketState::FinWait2:
      // Our final ACK carries the sequence number the peer's FIN acknowledges: FinSeq from
      // peers of this system, FinSeq + 1 from standard ones.
      if (fin_ack == c.FinSeq || fin_ack == c.FinSeq + 1) c.SndNxt = fin_ack;
      c.FinWait2End.reset();
      EnterTimeWait(c, now, out);
      break;
    case SocketState::TimeWait:
      c.TimeWaitEnd = now + kTimeWait;  // the peer missed our ACK: stay for its resends
      break;
    default:
      break;
  }
  if (first) out.Wake = true;
  QueueFinAck(c, out);
  return true;
}

void OnCloseTimers(MachineData& c, util::Clock::time_point now, Outbox& out) {
  const SocketState s = c.State;
  if (c.TimeWaitEnd && now >= *c.TimeWaitEnd) {
    c.TimeWaitEnd.reset();
    SetState(c, SocketState::Closed, out);
    out.Report(EventKind::Closed);
    return;
  }
  if (c.FinWait2End && now >= *c.FinWait2End) {
    c.FinWait2End.reset();
    SetState(c, SocketState::Closed, out);
    out.Report(EventKind::FinWait2TimedOut);
    return;
  }
  const bool fin_unacked =
      s == SocketState::FinWait1 || s == SocketState::Closing || s == SocketState::LastAck;
  if (!fin_unacked || !c.RetryAt || now < *c.RetryAt) return;
  const bool passive = s == SocketState::LastAck;
  out.Report(EventKind::FinRetry, c.Attempt, passive);
  const int attempt = c.Attempt;
  if (!NextRetry(c, now)) {
    // Giving up ends the connection: nothing would ever move it on.
    c.RetryAt.reset();
    SetState(c, SocketState::Closed, out);
    out.Report(EventKind::CloseGaveUp, attempt, passive);
    return;
  }
  out.Segments.push_back(c.FinBytes.Copy());
}

}  // namespace tcp
