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
  // The timer only ever moves to an earlier deadline here; a later one is picked up when the
  // armed one fires. That keeps the timer thread out of the per-segment path.
  const std::optional<util::Clock::time_point> next = c.M.NextDeadline();
  if (next && (!c.ArmedAt || *next < *c.ArmedAt)) {
    if (!c.Timer) {
      std::weak_ptr<VTCPConn> weak = conn;
      c.Timer.emplace([&node, weak] {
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
  for (std::vector<std::uint8_t>& bytes : out.Segments) send(node, *conn, std::move(bytes));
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
