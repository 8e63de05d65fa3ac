#include "tcp/handshake.hpp"

#include "tcp/control_retry.hpp"
#include "tcp/segment_builder.hpp"
#include "tcp/sender.hpp"
#include "tcp/standard_sender.hpp"
#include "tcp/steps.hpp"

namespace tcp {

namespace {

// Counts the handshake segment of the current state as sequence number isn.
void CountHandshakeSegment(MachineData& c, util::Clock::time_point now) {
  c.LastByteWritten = c.Iss;
  c.SndNxt = c.Iss + 1;
  c.SndUna = c.Iss + 1;
  StartRetries(c, now);
}

// Sends the handshake segment of the current state and counts it as sequence number isn.
void SendHandshakeSegment(MachineData& c, bool answering, util::Clock::time_point now,
                          Outbox& out) {
  out.Segments.push_back(CreateHandshakePacket(c, answering));
  CountHandshakeSegment(c, now);
}

// The peer's initial sequence number: the next byte expected follows it.
void TakePeerStart(MachineData& c, Seq irs, std::uint16_t window) {
  c.RcvNxt = irs + 1;
  c.LastByteRead = irs;
  c.SndWnd = window;
}

void Opened(MachineData& c, OpenOutcome how, SocketState state, Outbox& out) {
  c.RetryAt.reset();
  HandshakeRetriesDone(c);
  c.Open = how;
  SetState(c, state, out);
  out.Report(OpeningEvent(how));
}

}  // namespace

void StartConnect(MachineData& c, util::Clock::time_point now, Outbox& out) {
  SetState(c, SocketState::SynSent, out);
  SendHandshakeSegment(c, /*answering=*/false, now, out);
}

void StartAccept(MachineData& c, util::Clock::time_point now, Outbox& out) {
  SendHandshakeSegment(c, /*answering=*/true, now, out);
}

void ResumeAccept(MachineData& c, util::Clock::time_point now) {
  CountHandshakeSegment(c, now);
}

bool OnOpeningSegment(MachineData& c, const wire::TcpPacket& seg, util::Clock::time_point now,
                      Outbox& out) {
  const std::uint8_t flags = seg.Header.Flags & wire::kControlBits;
  const bool acks_our_syn = (flags & wire::kAck) != 0 && Seq(seg.Header.AckNum) == c.SndNxt;
  if (c.State == SocketState::SynSent) {
    c.HeardInOpening = true;
    if (flags & wire::kRst) {
      // Refused: a reset that answers our SYN (RFC 9293 3.10.7.3; one that does not may be
      // forged or stale).
      if (acks_our_syn) Opened(c, OpenOutcome::Refused, SocketState::Closed, out);
      return false;
    }
    // A SYN+ACK that does not acknowledge our SYN is stale or forged.
    if (flags != wire::kSynAck || !acks_our_syn) return false;
    c.TakePeerDialect(PeerDialect::Of(seg));
    TakePeerStart(c, Seq(seg.Header.SeqNum), seg.Header.WindowSize);
    Opened(c, OpenOutcome::Established, SocketState::Established, out);
    QueueAck(c, out);
    SendingPass(c, now, out);  // data written while the connection was opening
    return false;
  }
  // SYN_RECEIVED. A reset counts only at exactly the next sequence number (RFC 5961 3.2).
  if (flags & wire::kRst) {
    if (Seq(seg.Header.SeqNum) == c.RcvNxt) Opened(c, OpenOutcome::Reset, SocketState::Closed, out);
    return false;
  }
  if ((flags & wire::kSyn) || !(flags & wire::kAck)) {
    // A repeated SYN: the client has not heard us yet. The wait starts over.
    RestartRetryWait(c, now);
    return false;
  }
  if (!acks_our_syn) return false;
  // The client's ACK, or its data when the ACK was lost: either completes the handshake. The
  // stream still starts right after the client's SYN (RcvNxt as the SYN set it), so data that
  // comes ahead of lost segments is held, never taken as the start.
  c.SndWnd = PeerWindowOf(c, seg);
  Opened(c, OpenOutcome::Established, SocketState::Established, out);
  SendingPass(c, now, out);  // data written while the connection was opening
  return true;
}

void OnOpeningTimer(MachineData& c, util::Clock::time_point now, Outbox& out) {
  if (!c.RetryAt || now < *c.RetryAt) return;
  const bool server = c.State == SocketState::SynReceived;
  out.Report(EventKind::HandshakeRetry, c.Attempt, server);
  if (!NextRetry(c, now)) {
    Opened(c, OpenOutcome::Failed, SocketState::Closed, out);
    return;
  }
  // The same segment again: its numbers and window have not changed.
  out.Segments.push_back(CreateHandshakePacket(c, server));
}

}  // namespace tcp
