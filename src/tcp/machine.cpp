/*
 * Wraps the step functions around one MachineData, d_, which they all change in place. A machine
 * is built in SYN_SENT or SYN_RECEIVED, and Open or Answered then starts that state's retry
 * schedule. Inputs that take both a time and an Outbox store the time in Std.Now before they call
 * a step, so the steps can read it from the data. Segments to send are appended to the caller's
 * Outbox, except OwedAck's, which is returned.
 */
#include "tcp/machine.hpp"

#include "tcp/handshake.hpp"
#include "tcp/keepalive.hpp"
#include "tcp/machine_calls.hpp"
#include "tcp/segment_builder.hpp"
#include "tcp/steps.hpp"

namespace tcp {

Machine Machine::Connecting(const SocketIdentifier& id, std::uint32_t isn, Profile profile) {
  // The peer's initial number is not known yet, so the receive side starts from 0 as a
  // placeholder.
  return Machine(id, SocketState::SynSent, Seq(isn), Seq(0), {}, profile);
}

Machine Machine::Answering(const SocketIdentifier& id, std::uint32_t isn, std::uint32_t peer_isn,
                           const PeerDialect& peer, Profile profile) {
  // The peer's SYN takes one sequence number: with peer_isn 1000 the next byte expected is 1001.
  return Machine(id, SocketState::SynReceived, Seq(isn), Seq(peer_isn) + 1, peer, profile);
}

void Machine::Open(util::Clock::time_point now, Outbox& out) {
  d_.Std.Now = now;
  if (d_.State == SocketState::SynSent) {
    StartConnect(d_, now, out);
  } else if (d_.State == SocketState::SynReceived) {
    StartAccept(d_, now, out);
  }
}

void Machine::Answered(util::Clock::time_point now) {
  if (d_.State == SocketState::SynReceived) ResumeAccept(d_, now);
}

void Machine::Segment(const wire::TcpPacket& segment, util::Clock::time_point now, Outbox& out) {
  d_.Std.Now = now;
  OnSegment(d_, segment, now, out);
}

void Machine::Tick(util::Clock::time_point now, Outbox& out) {
  d_.Std.Now = now;
  OnTimer(d_, now, out);
}

std::uint32_t Machine::Write(std::span<const std::uint8_t> data, util::Clock::time_point now,
                             Outbox& out) {
  d_.Std.Now = now;
  if (!d_.OutputOpen()) return 0;
  // WriteData relies on this cut. With 5000 bytes offered and 3000 free, 3000 are taken and
  // returned, and the caller has to offer the other 2000 again.
  if (data.size() > d_.FreeSendRoom()) data = data.first(d_.FreeSendRoom());
  WriteData(d_, data, now, out);
  return static_cast<std::uint32_t>(data.size());
}

std::uint32_t Machine::Read(std::span<std::uint8_t> buffer, Outbox& out) {
  return ReadData(d_, buffer, out);
}

void Machine::Shutdown(int direction, util::Clock::time_point now, Outbox& out) {
  d_.Std.Now = now;
  // The tcp:: is needed: inside the class the plain name finds this member, which hides the free
  // function. The same holds for SetKeepAlive and NextDeadline below.
  tcp::Shutdown(d_, direction, now, out);
}

void Machine::Abort(Outbox& out) {
  const SocketState s = d_.State;
  if (s == SocketState::SynSent || s == SocketState::SynReceived) {
    SetState(d_, SocketState::Closed, out);
  }
}

void Machine::Reset(Outbox& out) {
  const SocketState s = d_.State;
  if (s == SocketState::Closed) return;
  if (s == SocketState::SynSent || s == SocketState::SynReceived) {
    Abort(out);
    return;
  }
  // The abort of RFC 9293 3.10.5: a reset to the peer. The peer takes it only at exactly the
  // next byte it expects (RFC 5961 3.2), which is where one of the segments still in flight
  // starts when the ones before it arrived, or SndNxt: one reset at each.
  for (const tcp::Segment& seg : d_.SentSegments) {
    // With segments in flight starting at 100 and 200 and SndNxt at 300, resets go out at 100, 200
    // and, after the loop, 300.
    out.Segments.push_back(CreateTCPPacket(d_, seg.StartSeq, wire::kRst | wire::kAck));
  }
  out.Segments.push_back(CreateTCPPacket(d_, d_.SndNxt, wire::kRst | wire::kAck));
  SetState(d_, SocketState::Closed, out);
}

ip::PacketBuffer Machine::OwedAck() {
  if (d_.State == SocketState::Closed) return {};
  return CreateTCPPacket(d_, d_.SndNxt, AckFlags(d_));
}

void Machine::SetCongestionControl(CongestionControl cc) {
  if (d_.Standard()) {
    // Kept beside the rule because TakePeerDialect builds the rule anew from Std.Cc once the
    // peer's options have changed the segment size.
    d_.Std.Cc = cc;
    d_.Std.Rule = MakeWindowRule(cc, d_.Smss());
    return;
  }
  d_.Cc.Set(cc);
}

void Machine::SetKeepAlive(bool on, util::Clock::time_point now) {
  tcp::SetKeepAlive(d_, on, now);
}

std::optional<util::Clock::time_point> Machine::NextDeadline() const {
  return tcp::NextDeadline(d_);
}

}  // namespace tcp
