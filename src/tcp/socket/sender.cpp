#include "tcp/socket/sender.hpp"

#include <algorithm>

#include "tcp/socket/send_ring_segments.hpp"
#include "tcp/socket/steps.hpp"

namespace tcp::socket {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::seconds kProbeInterval = 1s;
constexpr int kMaxRetransmissions = 3;

// Room left in a window after what is in flight; never negative. (Taken modulo 2^16, a window
// smaller than the flight would wrap to nearly 64 KiB and a pass would send far past what the
// peer accepts.)
std::uint32_t roomIn(std::uint32_t window, std::uint32_t in_flight) {
  return in_flight >= window ? 0 : window - in_flight;
}

std::uint32_t usableWindow(const MachineData& c) {
  return roomIn(c.Cc.Window(c.SndWnd), c.InFlightBytes());
}

void sendProbe(MachineData& c, util::Clock::time_point now, Outbox& out) {
  out.Segments.push_back(MarshalFromSendRing(c, c.SndNxt, 1));
  c.ProbeAt = now + kProbeInterval;
}

}  // namespace

void SendingPass(MachineData& c, util::Clock::time_point now, Outbox& out, bool full_only) {
  const SocketState s = c.State.load(std::memory_order_relaxed);
  if (s != SocketState::Established && s != SocketState::CloseWait) return;
  // The peer took a probe byte that SndNxt never moved past: continue after it.
  if (c.SndNxt < c.SndUna) c.SndNxt = c.SndUna;
  // Data already in flight: its acknowledgement will send the rest.
  const bool hold_tail = full_only && c.InFlightBytes() != 0;
  for (bool first = true;; first = false) {
    const std::uint32_t to_send = c.BytesToBeSent();
    if (to_send == 0 || to_send > c.SendBufferSize) return;
    if (first && c.SndWnd == 0) {
      if (!c.ProbeAt) sendProbe(c, now, out);
      return;
    }
    const std::uint32_t u = usableWindow(c);
    if (u == 0) return;
    const std::uint32_t n = std::min<std::uint32_t>({u, to_send, c.SendMss});
    if (hold_tail && n < c.SendMss) return;
    // Data sent into an empty flight arms the timer: otherwise its loss would go unnoticed
    // until the peer sends something.
    if (c.SentSegments.empty()) SetRTO(c, 1, now);
    // Bytes sent before a loss and now sent again time no round trip.
    const bool again = c.RecoveryPoint && c.SndNxt < *c.RecoveryPoint;
    c.SentSegments.push_back(Segment{c.SndNxt, c.SndNxt + n, now, again});
    out.Segments.push_back(MarshalFromSendRing(c, c.SndNxt, n));
    c.SndNxt += n;
  }
}

void OnProbeDue(MachineData& c, util::Clock::time_point now, Outbox& out) {
  c.ProbeAt.reset();
  const SocketState s = c.State.load(std::memory_order_relaxed);
  if (s != SocketState::Established && s != SocketState::CloseWait) return;
  if (c.SndWnd == 0 && c.BytesToBeSent() != 0) {
    if (c.SndNxt < c.SndUna) c.SndNxt = c.SndUna;
    sendProbe(c, now, out);
    return;
  }
  SendingPass(c, now, out);
}

void OnRetransmissionDue(MachineData& c, util::Clock::time_point now, Outbox& out) {
  if (now < c.RetransmitAt || c.SentSegments.empty()) return;
  if (c.RetransmissionCount > kMaxRetransmissions) {
    SetState(c, SocketState::Closed, out);
    out.Report(EventKind::SenderGaveUp);
    return;
  }
  if (c.Cc.On()) {
    RestartFromLoss(c);
    SendingPass(c, now, out);
  } else {
    // Until an acknowledgement covers all that is in flight, each one that falls short resends
    // the next hole (see the receive path): a burst with many losses costs one timeout.
    c.RecoveryPoint = c.HighestSent();
    out.Segments.push_back(MarshalOldestSegment(c));
    MarkRetransmission(c);
  }
  ++c.RetransmissionCount;
  SetRTO(c, c.RetransmissionCount, now);
}

void SetRTO(MachineData& c, int multiplier, util::Clock::time_point now) {
  c.RetransmitAt = now + c.Rtt.Rto(multiplier);
}

}  // namespace tcp::socket
