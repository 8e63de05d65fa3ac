// The driver: every input of a connection's machine, run on the loop, and what it produced.
#include <cassert>
#include <unordered_map>

#include "ip/stack.hpp"
#include "tcp/node_info.hpp"
#include "wire/tcp_segment.hpp"

namespace tcp {

void NodeInfo::Send(const VTCPConn& conn, std::vector<std::uint8_t> bytes) {
  tcp::SendPacketRequest req;
  req.Dest = util::Addr::V4(conn.Identifier().RemoteIPAddress);
  req.Payload = std::move(bytes);
  if (conn.M.Data().Standard()) req.Ttl = kStandardTtl;
  Emit(std::move(req));
}

void NodeInfo::OnDeadline(const std::shared_ptr<VTCPConn>& conn) {
  conn->ArmedAt.reset();
  conn->Deadline = 0;
  Outbox out;
  conn->M.Tick(Loop->Now(), out);
  Settle(conn, out);
}

// The end of the turn: each held acknowledgement leaves unless its connection closed meanwhile.
void NodeInfo::SendHeldAcks() {
  std::unordered_map<const VTCPConn*, tcp::NodeInfo::HeldAck> held;
  held.swap(HeldAcks);
  for (auto& [key, ack] : held) {
    if (ack.Conn->M.State() != tcp::SocketState::Closed) {
      Send(*ack.Conn, std::move(ack.Bytes));
    }
  }
}

void NodeInfo::RetryWaiters(std::vector<Waiter>& waiters) {
  for (std::size_t i = 0; i < waiters.size();) {
    const VTCPConn::Waiter w = waiters[i];
    if (w.TryStep()) {
      waiters.erase(waiters.begin() + static_cast<std::ptrdiff_t>(i));
      if (w.Done != nullptr) Loop->Complete(*w.Done);
    } else {
      ++i;
    }
  }
}

void VTCPConn::Publish() {
  const MachineData& d = M.Data();
  // Counted from the handshake's end: until then a side's numbers are not yet synchronized.
  if (d.State == SocketState::SynSent || d.State == SocketState::SynReceived) return;
  const auto advance = [](std::optional<Seq>& shown, Seq now, std::uint64_t& total) {
    if (shown) total += now - *shown;
    shown = now;
  };
  advance(ShownSndUna, d.SndUna, Shown.BytesAcked);
  advance(ShownRcvNxt, d.RcvNxt, Shown.BytesReceived);
  // The standard profile keeps its window and round trip apart (standard_state.hpp).
  const bool standard = d.Standard();
  Shown.Cwnd = standard ? (d.Std.Rule ? d.Std.Rule->Cwnd() : 0) : d.Cc.Cwnd();
  Shown.SrttMicros =
      static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     standard ? d.Std.Rto.Srtt() : d.Rtt.Srtt())
                                     .count());
  Shown.Resends = standard ? d.Std.Retransmits : d.SegmentsResent;
}

void NodeInfo::Settle(const std::shared_ptr<VTCPConn>& conn, Outbox& out) {
  VTCPConn& c = *conn;
  util::EventLoop& loop = *Loop;
  KeepSocketTableRefreshed();
  c.Publish();
  if (c.Trace) c.Trace->Record(c.M.Data(), loop.Now());
  if (!out.Segments.empty()) {
    HeldAcks.erase(&c);  // the segments carry a later acknowledgement
    for (std::vector<std::uint8_t>& bytes : out.Segments) Send(c, std::move(bytes));
  }
  if (!out.OwedAck.empty()) {
    if (HeldAcks.empty()) loop.Defer(&HeldAcks, [this] { SendHeldAcks(); });
    HeldAck& held = HeldAcks[&c];
    held.Conn = conn;
    held.Bytes = std::move(out.OwedAck);
  }
  // The deadline only ever moves to an earlier one here; a later one is picked up when the
  // armed one fires. That keeps the deadlines out of the per-segment path.
  const std::optional<util::Clock::time_point> next = c.M.NextDeadline();
  if (next && (!c.ArmedAt || *next < *c.ArmedAt)) {
    if (c.Deadline != 0) loop.Cancel(c.Deadline);
    std::weak_ptr<VTCPConn> weak = conn;
    c.Deadline = loop.At(*next, [this, weak] {
      if (std::shared_ptr<VTCPConn> locked = weak.lock()) OnDeadline(locked);
    });
    c.ArmedAt = next;
  } else if (!next && c.ArmedAt) {
    loop.Cancel(c.Deadline);
    c.Deadline = 0;
    c.ArmedAt.reset();
  }
  for (const tcp::Event& e : out.Events) {
    if (tcp::EndsOpening(e.Kind)) {
      if (std::shared_ptr<tcp::VTCPListener> l = c.Listener.lock()) {
        if (l->HandshakeEnded(conn, c.M.Outcome()) && !l->Waiters.empty()) {
          loop.Defer(l.get(), [this, l] { RetryWaiters(l->Waiters); });
        }
      }
    }
    if (ReportEvent) ReportEvent(e);
  }
  if ((out.Wake || out.Acked) && !c.Waiters.empty()) {
    loop.Defer(&c, [this, conn] { RetryWaiters(conn->Waiters); });
  }
}

void NodeInfo::AwaitStep(std::vector<Waiter>& waiters, bool (*step)(void* context), void* context) {
  util::EventLoop& loop = *Loop;
  assert(!loop.InLoop());  // the loop never waits
  util::EventLoop::Completion done;
  Waiter waiter{step, context, &done};
  struct Posted {
    util::EventLoop& Loop;
    std::vector<Waiter>& Waiters;
    Waiter& W;
  } posted{loop, waiters, waiter};
  // One pointer: the posted work fits in the function object without an allocation.
  loop.Post([p = &posted] {
    if (p->W.TryStep()) {
      p->Loop.Complete(*p->W.Done);
    } else {
      p->Waiters.push_back(p->W);
    }
  });
  done.Wait();
}

void NodeInfo::Emit(tcp::SendPacketRequest req) {
  if (OutputForTests) {
    OutputForTests(std::move(req));
    return;
  }
  if (Api == nullptr) return;
  // The IP layer writes the outgoing interface's address as the source.
  Api->Send(req.Dest, wire::kTcpProtocol, req.Ttl, std::move(req.Payload));
}

}  // namespace tcp
