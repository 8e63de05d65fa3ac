// The driver: every input of a connection's machine, run on the loop, and what it produced.
#include <cassert>
#include <utility>

#include "ip/stack.hpp"
#include "tcp/node_info.hpp"
#include "wire/tcp_segment.hpp"

namespace tcp {

void NodeInfo::Send(const VTCPConn& conn, ip::PacketBuffer bytes) {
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

// The end of the turn, before its datagrams leave: the waiting calls go on, then every
// acknowledgement still owed is built once, from the connection's numbers of now. The calls go
// first so that the acknowledgement carries the window a read just opened (one segment, not an
// acknowledgement and then a window update), and a segment a write sent carries it instead.
// What that gives the end of the turn anew (an acknowledgement a connection to the node itself
// owes for the data its own acknowledgement released, a waiting call's next step) is done in
// this turn too: a connection is listed again once its entry is taken.
void NodeInfo::FinishTurn() {
  std::vector<std::shared_ptr<VTCPConn>>& touched = Touched;
  for (std::size_t done = 0; done < touched.size();) {
    const std::size_t end = touched.size();
    for (std::size_t i = done; i < end; ++i) {
      const std::shared_ptr<VTCPConn> conn = touched[i];  // the list may grow meanwhile
      conn->AtTurnEnd.Listed = false;
      if (std::exchange(conn->AtTurnEnd.RetryWaiters, false)) RetryWaiters(conn->Waiters);
    }
    for (std::size_t i = done; i < end; ++i) {
      const std::shared_ptr<VTCPConn> conn = touched[i];
      if (!std::exchange(conn->AtTurnEnd.AckOwed, false)) continue;
      ip::PacketBuffer ack = conn->M.OwedAck();
      if (!ack.Empty()) Send(*conn, std::move(ack));
    }
    done = end;
  }
  touched.clear();  // keeps its storage for the next turn
}

// Lists the connection for the end of the turn (once), and has the turn end with FinishTurn.
void NodeInfo::Touch(const std::shared_ptr<VTCPConn>& conn) {
  if (conn->AtTurnEnd.Listed) return;
  conn->AtTurnEnd.Listed = true;
  if (Touched.empty()) Loop->Defer([this] { FinishTurn(); });
  Touched.push_back(conn);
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
    c.AtTurnEnd.AckOwed = false;  // the segments carry the acknowledgement
    for (ip::PacketBuffer& bytes : out.Segments) Send(c, std::move(bytes));
  }
  if (out.AckOwed) {
    c.AtTurnEnd.AckOwed = true;
    Touch(conn);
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
          loop.Defer([this, l] { RetryWaiters(l->Waiters); });
        }
      }
    }
    if (ReportEvent) ReportEvent(e);
  }
  if ((out.Wake || out.Acked) && !c.Waiters.empty()) {
    c.AtTurnEnd.RetryWaiters = true;
    Touch(conn);
  }
}

void NodeInfo::AwaitStep(std::vector<Waiter>* waiters, const std::shared_ptr<VTCPConn>* found,
                         bool (*step)(void* context), void* context) {
  util::EventLoop& loop = *Loop;
  assert(!loop.InLoop());  // the loop never waits
  util::EventLoop::Completion done;
  Waiter waiter{step, context, &done};
  struct Posted {
    util::EventLoop& Loop;
    std::vector<Waiter>* Waiters;
    const std::shared_ptr<VTCPConn>* Found;
    Waiter& W;
  } posted{loop, waiters, found, waiter};
  // One pointer: the posted work fits in the function object without an allocation.
  loop.Post([p = &posted] {
    if (p->W.TryStep()) {
      p->Loop.Complete(*p->W.Done);
    } else if (p->Waiters != nullptr) {
      p->Waiters->push_back(p->W);
    } else {
      assert(*p->Found != nullptr);  // a step that waits has found its connection
      (*p->Found)->Waiters.push_back(p->W);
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
