#include "tcp/proto/teardown.hpp"

#include <thread>
#include <vector>

#include "tcp/packet/address.hpp"
#include "tcp/packet/checksum.hpp"
#include "tcp/proto/handover.hpp"
#include "tcp/proto/timing.hpp"
#include "tcp/socket/segment_builder.hpp"
#include "util/logging.hpp"
#include "util/output.hpp"
#include "util/strfmt.hpp"

namespace proto {

using tcp::socket::SocketState;
using tcp::socket::VTCPConn;

namespace {

const char* const kClosed = "v_shutdown() returned 0\n> ";
const char* const kActiveGaveUp = "v_shutdown() exceeded retransmission attempts\n> ";
const char* const kPassiveGaveUp = "> v_shutdown() exceeded retransmission attempts\n> ";

std::uint32_t currentSeqN(const VTCPConn& c) {
  std::shared_lock<std::shared_mutex> lk(c.SendingFieldsMtx);
  return c.SeqN;
}

void setSeqN(VTCPConn& c, std::uint32_t seq) {
  std::unique_lock<std::shared_mutex> lk(c.SendingFieldsMtx);
  c.SeqN = seq;
}

// The marshalled segment for `seq` in the connection's current state; resends reuse it.
std::vector<std::uint8_t> buildSegment(const VTCPConn& c, std::uint32_t seq) {
  return packet::Marshal(tcp::socket::CreateTCPPacket(c, seq));
}

// The acknowledgement of the peer's FIN in TIME_WAIT. The FIN occupies one sequence number on
// the wire, but AckN keeps naming the next data byte: counting the FIN in AckN would make its
// position look like an unread byte of data.
std::vector<std::uint8_t> buildFinAck(const VTCPConn& c, std::uint32_t seq, std::uint32_t fin_seq) {
  packet::TcpPacket p = tcp::socket::CreateTCPPacket(c, seq);
  p.Header.AckNum = fin_seq + 1;
  p.Header.Checksum = 0;
  p.Header.Checksum = packet::ComputeTCPChecksum(p.Header, packet::IntToBytes(c.LocalIPAddress),
                                                 packet::IntToBytes(c.RemoteIPAddress), {});
  return packet::Marshal(p);
}

void queue(const VTCPConn& c, std::vector<std::uint8_t> bytes) {
  c.Emit(tcp::socket::MakeSendRequest(c, std::move(bytes)));
}

bool stillOpen(const VTCPConn& c) {
  return c.State.load() != SocketState::Closed;
}

// Waits for the FIN+ACK that ends FIN_WAIT_2 (or, when the first answer was not a pure ACK, for
// any segment in FIN_WAIT_1). False when the connection has ended meanwhile.
bool awaitPeerFin(VTCPConn& c, HandOverGuard& handover, packet::TcpPacket& fin) {
  for (;;) {
    if (handover.AwaitFor(fin, CurrentTiming().Tick)) {
      // Left over from FIN_WAIT_1: in FIN_WAIT_2 only the peer's FIN is handed over.
      if (c.State.load() == SocketState::FinWait2 && fin.Header.Flags != packet::FIN_ACK) continue;
      return true;
    }
    if (!stillOpen(c)) return false;
  }
}

// 10 s without hand-over end the time-wait; a hand-over re-acknowledges and restarts it.
// False when the procedure gave up.
bool timeWait(info::NodeInfo& node, VTCPConn& c, HandOverGuard& handover,
              const std::vector<std::uint8_t>& ack) {
  auto deadline = util::Clock::now() + CurrentTiming().TimeWait;
  for (int resent = 0;;) {
    packet::TcpPacket seg;
    if (!handover.AwaitUntil(seg, deadline)) return true;
    if (resent == 3) {
      node.PrintChan.Send(kActiveGaveUp);
      return false;
    }
    queue(c, ack);
    ++resent;
    deadline = util::Clock::now() + CurrentTiming().TimeWait;
  }
}

}  // namespace

bool Drain(VTCPConn& conn) {
  while (!conn.TimeToFin()) {
    if (conn.SenderDone.load()) return false;
    conn.RetransmissionChan.TrySend(true);
    conn.TriggerSendChan.TrySend(true);
    conn.WaitUntil([&] { return conn.TimeToFin() || conn.SenderDone.load(); },
                   util::Clock::now() + CurrentTiming().Tick);
  }
  return true;
}

void ActiveClose(info::NodeInfo& node, std::shared_ptr<VTCPConn> conn) {
  VTCPConn& c = *conn;
  if (!Drain(c)) {
    util::slog::Warn("active close ended: the sender gave up", {{"sid", std::to_string(c.SID)}});
    return;
  }
  HandOverGuard handover(conn);
  c.SetState(SocketState::FinWait1);
  c.FINAckN.store(c.AckN.load());
  const std::vector<std::uint8_t> fin = buildSegment(c, currentSeqN(c));
  queue(c, fin);

  packet::TcpPacket seg;
  for (int i = 0;; ++i) {
    if (handover.AwaitFor(seg, RetryWait(i))) break;
    util::Printf("trying attempt: %d\n", i);
    if (i == kRetryAttempts - 1) {
      node.PrintChan.Send(kActiveGaveUp);
      return;
    }
    queue(c, fin);
  }
  if (seg.Header.Flags == packet::ACK) c.SetState(SocketState::FinWait2);

  if (!awaitPeerFin(c, handover, seg)) return;
  c.SetState(SocketState::TimeWait);
  setSeqN(c, seg.Header.AckNum);
  const std::vector<std::uint8_t> ack = buildFinAck(c, seg.Header.AckNum, seg.Header.SeqNum);
  queue(c, ack);

  if (!timeWait(node, c, handover, ack)) return;
  c.SetState(SocketState::Closed);
  node.PrintChan.Send(kClosed);
}

void StartActiveClose(info::NodeInfo& node, const std::shared_ptr<VTCPConn>& conn) {
  std::thread(ActiveClose, std::ref(node), conn).detach();
}

namespace {

void enterCloseWait(VTCPConn& c, const packet::TcpPacket& fin) {
  c.SetState(SocketState::CloseWait);
  setSeqN(c, fin.Header.AckNum);
  c.AckN.store(fin.Header.SeqNum);
}

// Waits in CLOSE_WAIT for the application's write shutdown; segments handed over meanwhile are
// answered with the ACK again. False when the procedure ends here. FinChan is closed in every
// case, so that a late shutdown never waits for a taker that is gone.
bool awaitApplicationClose(VTCPConn& c, HandOverGuard& handover,
                           const std::vector<std::uint8_t>& ack) {
  bool ok = true;
  for (int i = 0;;) {
    bool closing = false;
    const util::RecvStatus st = c.FinChan.RecvFor(closing, CurrentTiming().Tick);
    if (st == util::RecvStatus::Ok) break;
    if (st == util::RecvStatus::Closed || !stillOpen(c)) {
      ok = false;
      break;
    }
    packet::TcpPacket seg;
    if (!handover.TryTake(seg)) continue;
    util::slog::Warn(util::Sprintf("VCLose ACK retransmit attempt: %d\n> ", i));
    if (i == 3) {
      util::slog::Warn("VClose exceeded retransmission attempts, aborting");
      ok = false;
      break;
    }
    queue(c, ack);
    ++i;
  }
  c.FinChan.Close();
  return ok;
}

// Everything after entering CLOSE_WAIT.
void passiveCloseAfterFin(info::NodeInfo& node, std::shared_ptr<VTCPConn> conn,
                          packet::TcpPacket fin) {
  VTCPConn& c = *conn;
  HandOverGuard handover(conn);
  const std::vector<std::uint8_t> ack = buildSegment(c, fin.Header.AckNum);
  queue(c, ack);
  if (!awaitApplicationClose(c, handover, ack)) return;

  if (!Drain(c)) {
    util::slog::Warn("passive close ended: the sender gave up", {{"sid", std::to_string(c.SID)}});
    return;
  }
  c.SetState(SocketState::LastAck);
  c.FINAckN.store(c.AckN.load());
  const std::vector<std::uint8_t> own_fin = buildSegment(c, currentSeqN(c));
  queue(c, own_fin);

  packet::TcpPacket seg;
  for (int j = 0;; ++j) {
    if (handover.AwaitFor(seg, RetryWait(j))) break;
    util::Printf("> trying attempt: %d\n>", j);
    if (j == kRetryAttempts - 1) {
      node.PrintChan.Send(kPassiveGaveUp);
      return;
    }
    queue(c, own_fin);
  }
  if (seg.Header.Flags == packet::ACK) c.SetState(SocketState::Closed);
  node.PrintChan.Send(kClosed);
}

}  // namespace

void PassiveClose(info::NodeInfo& node, std::shared_ptr<VTCPConn> conn, packet::TcpPacket fin) {
  enterCloseWait(*conn, fin);
  passiveCloseAfterFin(node, std::move(conn), std::move(fin));
}

void StartPassiveClose(info::NodeInfo& node, const std::shared_ptr<VTCPConn>& conn,
                       packet::TcpPacket fin) {
  enterCloseWait(*conn, fin);
  std::thread(passiveCloseAfterFin, std::ref(node), conn, std::move(fin)).detach();
}

}  // namespace proto
