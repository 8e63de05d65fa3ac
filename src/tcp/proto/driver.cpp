#include "tcp/proto/driver.hpp"

#include "tcp/proto/packet_sender.hpp"
#include "tcp/socket/listener.hpp"
#include "util/input_batch.hpp"

namespace proto {

using tcp::socket::Outbox;
using tcp::socket::VTCPConn;

namespace {

void onTimer(info::NodeInfo& node, const std::shared_ptr<VTCPConn>& conn) {
  Outbox out;
  bool wake;
  {
    std::lock_guard<std::mutex> g(conn->Mtx);
    conn->ArmedAt.reset();
    conn->M.Tick(util::Clock::now(), out);
    wake = Settle(node, conn, out);
  }
  Flush(node, conn, out, wake);
}

void send(info::NodeInfo& node, const VTCPConn& conn, std::vector<std::uint8_t> bytes) {
  packet::SendPacketRequest req;
  req.Dest = util::Addr::V4(conn.RemoteIPAddress);
  req.Payload = std::move(bytes);
  Emit(node, std::move(req));
}

// The end of the batch: the held acknowledgement leaves unless the connection closed meanwhile.
void sendOwedAck(info::NodeInfo& node, const std::shared_ptr<VTCPConn>& conn) {
  std::vector<std::uint8_t> ack;
  {
    std::lock_guard<std::mutex> g(conn->Mtx);
    ack.swap(conn->OwedAck);
    if (conn->M.State() == tcp::socket::SocketState::Closed) return;
  }
  if (!ack.empty()) send(node, *conn, std::move(ack));
}

void sendQueued(info::NodeInfo& node, const std::shared_ptr<VTCPConn>& conn);

// The end of a reader's batch, after its output was written: what other tasks made meanwhile
// follows it.
void endOfBatch(info::NodeInfo& node, const std::shared_ptr<VTCPConn>& conn) {
  {
    std::lock_guard<std::mutex> g(conn->Mtx);
    conn->BatchOwner = false;
  }
  sendQueued(node, conn);
}

// Hands the connection's queued segments on in the order they were made, one task at a time:
// a task that finds another one handing on leaves its segments to it. A reader's batch writes
// its output at its end, so while it holds some, other tasks leave theirs queued behind them
// (otherwise a writer's segments would overtake the ones an acknowledgement released). No lock
// is held while sending: a segment to the node itself comes back through the same path.
void sendQueued(info::NodeInfo& node, const std::shared_ptr<VTCPConn>& conn) {
  const bool batch = util::InputBatch::Open();
  std::vector<std::vector<std::uint8_t>> segments;
  bool owner = false;
  {
    std::lock_guard<std::mutex> g(conn->Mtx);
    if (conn->Sending || (conn->BatchOwner && !batch) || conn->Outgoing.empty()) return;
    conn->Sending = true;
    segments.swap(conn->Outgoing);
    if (batch && !conn->BatchOwner) conn->BatchOwner = owner = true;
  }
  for (;;) {
    for (std::vector<std::uint8_t>& bytes : segments) send(node, *conn, std::move(bytes));
    segments.clear();
    std::lock_guard<std::mutex> g(conn->Mtx);
    if (conn->Outgoing.empty()) {
      conn->Sending = false;
      break;
    }
    segments.swap(conn->Outgoing);
  }
  if (owner) util::InputBatch::Defer(&conn->Outgoing, [&node, conn] { endOfBatch(node, conn); });
}

}  // namespace

bool Settle(info::NodeInfo& node, const std::shared_ptr<VTCPConn>& conn, Outbox& out) {
  VTCPConn& c = *conn;
  if (!out.Segments.empty()) c.OwedAck.clear();
  if (!out.OwedAck.empty()) {
    if (util::InputBatch::Open()) {
      c.OwedAck.swap(out.OwedAck);
      out.OwedAck.clear();
      out.AckHeld = true;
    } else {
      out.Segments.push_back(std::move(out.OwedAck));
    }
  }
  if (!out.Segments.empty()) {
    for (std::vector<std::uint8_t>& bytes : out.Segments) c.Outgoing.push_back(std::move(bytes));
    out.Segments.clear();
    out.Queued = true;
  }
  // The timer only ever moves to an earlier deadline here; a later one is picked up when the
  // armed one fires. That keeps the timer thread out of the per-segment path.
  const std::optional<util::Clock::time_point> next = c.M.NextDeadline();
  if (next && (!c.ArmedAt || *next < *c.ArmedAt)) {
    if (!c.Timer) {
      std::weak_ptr<VTCPConn> weak = conn;
      c.Timer.emplace(*node.Loop, [&node, weak] {
        if (std::shared_ptr<VTCPConn> locked = weak.lock()) onTimer(node, locked);
      });
    }
    c.ArmedAt = next;
    c.Timer->ResetAt(*next);
  } else if (!next && c.ArmedAt && c.Timer) {
    c.Timer->Stop();
    c.ArmedAt.reset();
  }
  // A writer waiting for room goes on once enough is acknowledged, not at every ACK.
  const bool room = out.Acked && c.WriterWants != 0 &&
                    (c.M.FreeSendRoom() >= c.WriterWants || c.M.SendBufferUsed() == 0);
  return (out.Wake || room) && c.Waiters > 0;
}

void Flush(info::NodeInfo& node, const std::shared_ptr<VTCPConn>& conn, Outbox& out, bool wake) {
  if (out.Queued) sendQueued(node, conn);
  if (out.AckHeld) {
    util::InputBatch::Defer(&conn->OwedAck, [&node, conn] { sendOwedAck(node, conn); });
  }
  for (const tcp::socket::Event& e : out.Events) {
    if (tcp::socket::EndsOpening(e.Kind)) {
      if (std::shared_ptr<tcp::socket::VTCPListener> l = conn->Listener.lock()) {
        l->HandshakeEnded(conn, conn->M.Outcome());
      }
    }
    if (node.ReportEvent) node.ReportEvent(e);
  }
  // Within a batch of arrivals, waiting calls are woken once, when the batch is done.
  if (wake) util::InputBatch::Defer(conn.get(), [conn] { conn->Cv.notify_all(); });
}

}  // namespace proto
