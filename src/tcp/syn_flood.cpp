// The listener's side of a SYN flood: cookies answered and opened, the summary log lines.
#include <string>

#include "tcp/node_info.hpp"
#include "tcp/segment_builder.hpp"
#include "tcp/syn_cookies.hpp"
#include "util/logging.hpp"

namespace tcp {

namespace {

std::vector<util::slog::Attr> ListenerAttrs(const VTCPListener& l) {
  return {{"listener", std::to_string(l.SID)}, {"port", std::to_string(l.LocalPort)}};
}

}  // namespace

// Runs on a timer while a flood lasts. The timer holds only a weak pointer, so it does not keep a
// listener alive; once that is gone, the chain of timers ends here.
void NodeInfo::SummarizeFlood(const std::weak_ptr<VTCPListener>& weak) {
  const std::shared_ptr<VTCPListener> l = weak.lock();
  if (!l) return;
  VTCPListener::FloodCounts& f = l->Flood;
  if (f.Cookies == 0 && f.Opened == 0) {
    // Clearing this without a new timer lets the next flood start its own report.
    f.Reporting = false;  // a quiet interval: the flood is over
    std::vector<util::slog::Attr> attrs = ListenerAttrs(*l);
    attrs.push_back({"half_open", std::to_string(l->HalfOpenCount())});
    util::slog::Warn("SYN flood over", attrs);
    return;
  }
  std::vector<util::slog::Attr> attrs = ListenerAttrs(*l);
  attrs.push_back({"seconds", std::to_string(kFloodLogInterval.count())});
  attrs.push_back({"cookies_sent", std::to_string(f.Cookies)});
  attrs.push_back({"opened_by_cookie", std::to_string(f.Opened)});
  attrs.push_back({"half_open", std::to_string(l->HalfOpenCount())});
  util::slog::Warn("SYN flood: half-open backlog full, SYNs answered with cookies", attrs);
  // Zeroed so that each record covers one interval: 500 cookies in one and none in the next give
  // one summary, then the closing record.
  f.Cookies = 0;
  f.Opened = 0;
  Loop->After(kFloodLogInterval, [this, weak] { SummarizeFlood(weak); });
}

void NodeInfo::NoteFlood(const std::shared_ptr<VTCPListener>& l) {
  // Reporting stays set from the first cookie answer to a quiet interval, so a listener has at
  // most one summary timer pending.
  if (l->Flood.Reporting) return;
  l->Flood.Reporting = true;
  std::vector<util::slog::Attr> attrs = ListenerAttrs(*l);
  attrs.push_back({"half_open", std::to_string(l->HalfOpenCount())});
  util::slog::Warn("SYN flood: half-open backlog full, answering SYNs with cookies", attrs);
  std::weak_ptr<VTCPListener> weak = l;
  Loop->After(kFloodLogInterval, [this, weak] { SummarizeFlood(weak); });
}

void NodeInfo::AnswerWithCookie(const std::shared_ptr<VTCPListener>& listener,
                                const tcp::SocketIdentifier& id, const wire::TcpPacket& syn) {
  const util::Clock::time_point now = Loop->Now();
  const PeerDialect peer = PeerDialect::Of(syn);
  const std::optional<SynCookie> cookie = MakeSynCookie(id, syn.Header.SeqNum, peer, now);
  // Comes before the check for a cookie, so a SYN naming a segment size of 500, below the smallest
  // of 536, starts the report but is neither counted nor answered.
  NoteFlood(listener);
  if (!cookie) return;
  ++listener->Flood.Cookies;
  // The SYN+ACK a kept connection would send for what the cookie keeps, from a record that
  // lives for this segment only.
  MachineData answer(id, SocketState::SynReceived, Seq(cookie->Isn), Seq(syn.Header.SeqNum) + 1,
                     cookie->Kept.AnswerProfile());
  // Must be set before the packet is built, as our timestamps come from it. With window shift 7
  // and SACK the low five bits are 23, so at millisecond 1000 the stamp is 983: 1015 would lie
  // ahead of the clock.
  answer.Std.Now = cookie->Stamp;
  answer.TakePeerDialect(cookie->Kept);
  tcp::SendPacketRequest req;
  req.Dest = util::Addr::V4(id.RemoteIPAddress);
  req.Payload = CreateHandshakePacket(answer, /*answering=*/true);
  Emit(std::move(req));
}

bool NodeInfo::OpenFromCookie(const std::shared_ptr<VTCPListener>& listener,
                              const tcp::SocketIdentifier& id, const wire::TcpPacket& seg) {
  const std::uint8_t flags = seg.Header.Flags & wire::kControlBits;
  if ((flags & (wire::kSyn | wire::kRst)) != 0 || (flags & wire::kAck) == 0) return false;
  // The handshake's ACK is one past both initial numbers. The subtraction wraps modulo 2^32, so an
  // acknowledgement number of 0 stands for a cookie of 0xFFFFFFFF.
  const std::uint32_t client_isn = seg.Header.SeqNum - 1;
  const std::uint32_t cookie = seg.Header.AckNum - 1;
  const std::optional<PeerDialect> peer = CheckSynCookie(
      id, client_isn, cookie, wire::ParseOptions(seg.Options.View()).Ts, Loop->Now());
  if (!peer) return false;
  auto conn = std::make_shared<VTCPConn>(table_.GetNewSID(), id, cookie, client_isn, *peer,
                                         peer->AnswerProfile());
  conn->M.SetCongestionControl(Defaults.Congestion);
  conn->Listener = listener;
  // From here the cookie has proved valid, so the result is true even when no connection comes of
  // it: true means the segment was dealt with, not that a connection opened.
  if (!table_.AddConn(conn)) return true;
  if (!listener->AddFromCookie(conn)) {
    // The table already holds the connection, so a refusal by the listener has to take it out
    // again.
    RemoveConnection(conn);
    return true;
  }
  ++listener->Flood.Opened;
  Drive(conn, [&seg](tcp::Machine& m, util::Clock::time_point now, tcp::Outbox& out) {
    m.Answered(now);
    m.Segment(seg, now, out);
  });
  return true;
}

}  // namespace tcp
