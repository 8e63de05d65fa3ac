#include "tcp/socket/sender.hpp"

#include <algorithm>
#include <thread>

#include "tcp/socket/segment_builder.hpp"
#include "tcp/socket/send_ring_segments.hpp"
#include "util/output.hpp"
#include "util/timer.hpp"

namespace tcp::socket {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::seconds kProbeInterval = 1s;
constexpr int kMaxRetransmissions = 3;

// Room left in a window after what is in flight; never negative. (Taken modulo 2^16, a window
// smaller than the flight would wrap to nearly 64 KiB and the pass would send far past what
// the peer accepts.)
std::uint32_t roomIn(std::uint32_t window, std::uint32_t in_flight) {
  return in_flight >= window ? 0 : window - in_flight;
}

// At the start of a pass the congestion window counts when "tahoe" is on and it is the
// smaller one; later segments of the same pass look at the peer's window alone.
std::uint32_t usableWindow(const VTCPConn& c, bool pass_start) {
  const std::uint32_t in_flight = c.SeqN - c.OldestUnackedByte;
  const bool by_cwnd = pass_start && c.Tahoe() && c.Cwnd < c.ReceiverWindow;
  return roomIn(by_cwnd ? c.Cwnd : c.ReceiverWindow, in_flight);
}

void scheduleProbe(const std::shared_ptr<VTCPConn>& conn) {
  std::weak_ptr<VTCPConn> weak = conn;
  util::TimerService::Instance().After(kProbeInterval, [weak] {
    if (auto c = weak.lock()) {
      {
        std::unique_lock<std::shared_mutex> lk(c->SendingFieldsMtx);
        c->ProbeScheduled = false;
      }
      c->TriggerSendChan.TrySend(true);
    }
  });
}

// Sends new data within the window; with a zero peer window sends a one-byte probe instead.
void sendingPass(const std::shared_ptr<VTCPConn>& conn) {
  VTCPConn& c = *conn;
  for (bool first = true;; first = false) {
    std::vector<std::uint8_t> out;
    bool probe = false;
    bool schedule = false;
    {
      std::unique_lock<std::shared_mutex> lk(c.SendingFieldsMtx);
      // The peer took a probe byte that SeqN never moved past: continue after it.
      if (SeqLT(c.SeqN, c.OldestUnackedByte)) c.SeqN = c.OldestUnackedByte;
      const std::uint32_t to_send = c.LastByteWritten - c.SeqN + 1;
      if (to_send == 0 || to_send > c.BufferSize) return;
      if (first && c.ReceiverWindow == 0) {
        probe = true;
        out = MarshalFromSendRing(c, c.SeqN, 1);
        schedule = !c.ProbeScheduled;
        c.ProbeScheduled = true;
      } else {
        const std::uint32_t u = usableWindow(c, first);
        if (u == 0) return;
        const std::uint32_t n = std::min<std::uint32_t>({u, to_send, MaxSegmentPayload});
        const bool idle = c.SentSegmentsMetadata.empty();
        c.SentSegmentsMetadata.push_back(Segment{c.SeqN, c.SeqN + n, util::Clock::now()});
        out = MarshalFromSendRing(c, c.SeqN, n);
        c.SeqN += n;
        if (idle) SetRTOLocked(c, 1);
      }
    }
    c.Emit(MakeSendRequest(c, std::move(out)));
    if (probe) {
      if (schedule) scheduleProbe(conn);
      return;
    }
  }
}

// Resends the oldest outstanding segment on a timer expiry. False when the sender gives up.
bool retransmit(VTCPConn& c) {
  std::vector<std::uint8_t> out;
  {
    std::unique_lock<std::shared_mutex> lk(c.SendingFieldsMtx);
    if (util::Clock::now() < c.ReceiveTimeout || c.SentSegmentsMetadata.empty()) return true;
    if (c.RetransmissionCount > kMaxRetransmissions) return false;
    if (c.Tahoe()) ShrinkCongestionWindow(c);
    out = MarshalOldestSegment(c);
    ++c.RetransmissionCount;
    SetRTOLocked(c, c.RetransmissionCount);
  }
  c.Emit(MakeSendRequest(c, std::move(out)));
  return true;
}

void senderTask(std::shared_ptr<VTCPConn> conn) {
  VTCPConn& c = *conn;
  for (;;) {
    bool trigger = false, expired = false;
    const util::SelectResult r =
        util::Select2(c.TriggerSendChan, trigger, c.RetransmissionChan, expired);
    if (r.status != util::RecvStatus::Ok) break;
    if (c.State.load() == SocketState::Closed) break;
    if (r.index == 0) {
      sendingPass(conn);
    } else if (!retransmit(c)) {
      util::Print("MAX RETRANSMISSION COUNT REACHED, STOPPING SENDER\n");
      c.SetState(SocketState::Closed);
      break;
    }
  }
  c.RtoTimer->Stop();
  c.SenderDone.store(true);
  c.TriggerSendChan.Close();
  c.RetransmissionChan.Close();
  c.NotifyWaiters();
}

}  // namespace

void StartSender(const std::shared_ptr<VTCPConn>& conn) {
  std::thread(senderTask, conn).detach();
}

}  // namespace tcp::socket
