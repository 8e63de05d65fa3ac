#include "tcp/steps.hpp"

#include "tcp/handshake.hpp"
#include "tcp/keepalive.hpp"
#include "tcp/receiver.hpp"
#include "tcp/segment_builder.hpp"
#include "tcp/segment_checks.hpp"
#include "tcp/sender.hpp"
#include "tcp/standard_sender.hpp"
#include "tcp/teardown.hpp"
#include "util/logging.hpp"
#include "util/netaddr.hpp"

namespace tcp {

namespace {

using Deadline = std::optional<util::Clock::time_point>;

void Earliest(Deadline& d, const Deadline& candidate) {
  if (candidate && (!d || *candidate < *d)) d = candidate;
}

// At debug level every change of state is one record, so a connection's life can be read from
// the log alone.
void TraceState(const MachineData& c, SocketState from, SocketState to) {
  if (from == to || !util::slog::Enabled(util::kLevelDebug)) return;
  util::slog::Debug(
      "TCP state changed",
      {{"local", util::AddrPort(util::Addr::V4(c.Id.LocalIPAddress), c.Id.LocalPort).String()},
       {"remote", util::AddrPort(util::Addr::V4(c.Id.RemoteIPAddress), c.Id.RemotePort).String()},
       {"from", StateName(from)},
       {"to", StateName(to)}});
}

bool Opening(SocketState s) {
  return s == SocketState::SynSent || s == SocketState::SynReceived;
}

// The segment's data continued the stream exactly, was taken whole, and nothing is held or
// pending behind it: its acknowledgement is cumulative and may wait for the end of the turn
// (a delayed acknowledgement, RFC 9293 3.8.6.3 and RFC 1122 4.2.3.2, that never outlasts the
// turn). Everything else (data out of order or outside the window, a gap filled, a FIN, a
// probe, a window a sender may be waiting on) is answered at once (RFC 5681 4.2).
bool InOrderOnly(const MachineData& c, const wire::TcpPacket& seg, Seq expected) {
  const auto n = static_cast<std::uint32_t>(seg.Payload.size());
  return n != 0 && Seq(seg.Header.SeqNum) == expected && c.RcvNxt == expected + n &&
         (seg.Header.Flags & wire::kFin) == 0 && !c.PeerFinReceived && !c.PeerFinAt &&
         c.EarlyArrivals.Ranges() == 0 && c.RcvWnd() >= kMaxSegmentPayload;
}

// The checks of RFC 9293 3.10.7.4 in its order: the reset, the SYN, the acknowledgement (in the
// standard profile then the timestamps), then the data and the FIN. The sequence number is
// checked for what uses it (the reset here, the data in TakeData), so the acknowledgement of
// any segment that passes its own check is taken.
void OnSynchronizedSegment(MachineData& c, const wire::TcpPacket& seg, util::Clock::time_point now,
                           Outbox& out) {
  const std::uint8_t flags = seg.Header.Flags & wire::kControlBits;
  if (flags & wire::kRst) {
    switch (CheckReset(c, seg)) {
      case ResetCheck::Accept:
        c.Reset = true;
        SetState(c, SocketState::Closed, out);
        break;
      case ResetCheck::Challenge:
        QueueChallengeAck(c, now, out);
        break;
      case ResetCheck::Drop:
        break;
    }
    return;
  }
  if (flags & wire::kSyn) {
    if (flags == wire::kSynAck && c.State == SocketState::Established) {
      QueueAck(c, out);  // our ACK of the peer's SYN+ACK was lost: acknowledge again
    } else {
      QueueChallengeAck(c, now, out);  // RFC 5961 4.2: a SYN in a synchronized state
    }
    return;
  }
  if (!AcknowledgementAcceptable(c, seg)) {
    QueueChallengeAck(c, now, out);
    return;
  }
  // RFC 7323 5.3 R1: an old duplicate by its timestamp.
  if (c.Standard() && !StandardSegmentArrived(c, seg)) {
    QueueChallengeAck(c, now, out);
    return;
  }
  PeerHeard(c, now);
  TakeAcknowledgement(c, seg, now, out);
  if (c.State == SocketState::Closed) return;  // gave up
  CheckFinAcknowledged(c, seg, now, out);
  if (c.State == SocketState::Closed) return;
  const Seq expected = c.RcvNxt;
  bool answer = TakeData(c, seg, out);
  // A FIN that comes with data takes the data first.
  std::optional<Seq> fin;
  if (flags & wire::kFin) {
    fin = Seq(seg.Header.SeqNum) + static_cast<std::uint32_t>(seg.Payload.size());
  } else if (c.PeerFinAt && *c.PeerFinAt == c.RcvNxt) {
    fin = c.PeerFinAt;  // the data that was missing before an early FIN has arrived
  }
  if (fin && TakePeerFin(c, *fin, Seq(seg.Header.AckNum), now, out)) answer = false;
  if (!answer) return;
  if (InOrderOnly(c, seg, expected)) {
    out.AckOwed = true;
  } else {
    QueueAck(c, out);
  }
}

}  // namespace

void SetState(MachineData& c, SocketState state, Outbox& out) {
  TraceState(c, c.State, state);
  c.State = state;
  out.Wake = true;
  if (state == SocketState::Closed) {
    c.RetryAt.reset();
    c.ProbeAt.reset();
    c.TimeWaitEnd.reset();
    c.FinWait2End.reset();
    c.KeepAliveAt.reset();
    c.SentSegments.clear();
    if (c.Open == OpenOutcome::Pending) {
      c.Open = OpenOutcome::Failed;
      out.Report(EventKind::OpeningFailed);
    }
  }
}

void OnSegment(MachineData& c, const wire::TcpPacket& seg, util::Clock::time_point now,
               Outbox& out) {
  const SocketState s = c.State;
  if (s == SocketState::Closed) return;
  if (Opening(s) && !OnOpeningSegment(c, seg, now, out)) return;
  OnSynchronizedSegment(c, seg, now, out);
}

void OnTimer(MachineData& c, util::Clock::time_point now, Outbox& out) {
  const SocketState s = c.State;
  if (s == SocketState::Closed) return;
  if (Opening(s)) {
    OnOpeningTimer(c, now, out);
    return;
  }
  if (!c.SentSegments.empty() && now >= c.RetransmitAt) {
    OnRetransmissionDue(c, now, out);
    if (c.State == SocketState::Closed) return;
  }
  if (c.ProbeAt && now >= *c.ProbeAt) OnProbeDue(c, now, out);
  OnKeepAliveDue(c, now, out);
  if (c.State == SocketState::Closed) return;
  OnCloseTimers(c, now, out);
}

EventKind OpeningEvent(OpenOutcome how) {
  switch (how) {
    case OpenOutcome::Established:
      return EventKind::Opened;
    case OpenOutcome::Refused:
      return EventKind::Refused;
    case OpenOutcome::Reset:
      return EventKind::OpeningReset;
    default:
      return EventKind::OpeningFailed;
  }
}

std::optional<util::Clock::time_point> NextDeadline(const MachineData& c) {
  if (c.State == SocketState::Closed) return std::nullopt;
  Deadline d;
  if (!c.SentSegments.empty()) d = c.RetransmitAt;
  Earliest(d, c.ProbeAt);
  Earliest(d, c.RetryAt);
  Earliest(d, c.TimeWaitEnd);
  Earliest(d, c.FinWait2End);
  Earliest(d, c.KeepAliveAt);
  return d;
}

}  // namespace tcp
