#include "tcp/standard_sender.hpp"

#include <algorithm>

#include "tcp/sack_scoreboard.hpp"
#include "tcp/segment_builder.hpp"
#include "tcp/sender.hpp"
#include "tcp/steps.hpp"
#include "tcp/teardown.hpp"

namespace tcp {

namespace {

std::uint32_t RoomIn(std::uint32_t window, std::uint32_t used) {
  return used >= window ? 0 : window - used;
}

bool Sending(const MachineData& c) {
  const SocketState s = c.State;
  return s == SocketState::Established || s == SocketState::CloseWait;
}

std::uint32_t SegmentLength(const MachineData& c, const Segment& s) {
  return s.EndSeq - SeqMax(s.StartSeq, c.SndUna);
}

// RFC 9293 3.7.1 (RFC 6691): the peer's MSS bounds the data and the options of a segment
// together, so the options the next segment carries (timestamps; SACK blocks while data of the
// peer's is missing) come out of its payload.
std::uint32_t SegmentRoom(const MachineData& c) {
  const std::uint32_t options = SegmentOptions(c).Len;
  return c.SendMss > options ? c.SendMss - options : 1;
}

// Sends the segment at index i of the records again. One that no longer fits beside the
// options (SACK blocks came since it was sent) is cut: its tail stays a record of its own, taken
// for lost alike, that goes as a segment of its own.
void Retransmit(MachineData& c, std::size_t i, util::Clock::time_point now, Outbox& out) {
  const Seq start = SeqMax(c.SndUna, c.SentSegments[i].StartSeq);
  if (const std::uint32_t room = SegmentRoom(c); c.SentSegments[i].EndSeq - start > room) {
    Segment tail = c.SentSegments[i];
    tail.StartSeq = start + room;
    c.SentSegments[i].EndSeq = tail.StartSeq;
    c.SentSegments.insert(c.SentSegments.begin() + static_cast<std::ptrdiff_t>(i) + 1, tail);
  }
  Segment& s = c.SentSegments[i];
  s.LastSent = now;
  out.Segments.push_back(MarshalFromSendRing(c, start, s.EndSeq - start));
  s.Retransmitted = true;
  ++c.Std.Retransmits;
  // RFC 6675 6: during a recovery each retransmission re-arms the timeout. The timer runs from
  // the last acknowledgement that moved, which came before the loss was seen; with a full queue
  // the round trip is about the timeout itself, and the timeout would fire before the
  // retransmission could be acknowledged (a second window reduction, and every segment again).
  if (c.RecoveryPoint) {
    c.Std.RtoAt = now + c.Std.Rto.Rto();
    c.RetransmitAt = c.Std.RtoAt;
  }
  // Karn's rule: nothing in flight now times a round trip.
  for (Segment& r : c.SentSegments) r.NoSample = true;
}

// RFC 7323 4.3: the longest round trip an echoed timestamp is believed for.
constexpr std::uint32_t kMaxTimestampRttMs = 60'000;

// Advances SndUna to k; returns the round trip it measured. That comes from the echoed
// timestamp where the peer echoes ours (RFC 7323 4: every acknowledgement of new data,
// retransmitted or not, times one); without timestamps from a segment sent once that ends at
// k (Karn's rule).
std::optional<std::chrono::nanoseconds> AdvanceTo(MachineData& c, Seq k,
                                                  std::optional<std::uint32_t> echo,
                                                  util::Clock::time_point now) {
  c.SndUna = k;
  if (c.SndNxt < k) c.SndNxt = k;  // a probe byte was taken
  std::optional<std::chrono::nanoseconds> rtt;
  if (echo && *echo != 0) {
    const std::uint32_t rtt_ms = TimestampOf(now) - *echo;
    if (rtt_ms <= kMaxTimestampRttMs) rtt = std::chrono::milliseconds(rtt_ms);
  }
  auto& segs = c.SentSegments;
  while (!segs.empty() && segs.front().EndSeq <= k) {
    if (!echo && segs.front().EndSeq == k && !segs.front().NoSample) {
      rtt = now - segs.front().SentTimestamp;
    }
    segs.pop_front();
  }
  if (rtt) c.Std.Rto.Sample(*rtt);
  if (c.SendBufferUsed() == 0) c.SendBuffer.Release();
  return rtt;
}

// A retransmission is lost too when the peer has since received a segment sent after it (by
// more than a quarter of the round trip, for reordering): the time-based detection of RACK
// (RFC 8985 6.2), which otherwise only a timeout would find. Such a segment may go again.
// After a tail loss probe the rule holds for `every` segment: the probe's report shows what
// of the tail is missing, where RFC 6675 would wait for three segments above a hole.
void FindLostByTime(MachineData& c, Seq k, bool every) {
  util::Clock::time_point delivered{};
  for (const Segment& s : c.SentSegments) {
    if (s.EndSeq <= k || s.Sacked) delivered = std::max(delivered, s.LastSent);
  }
  const auto window = c.Std.Rto.Srtt() / 4;
  for (Segment& s : c.SentSegments) {
    if ((s.Retransmitted || every) && !s.Sacked && s.EndSeq > k &&
        s.LastSent + window < delivered) {
      s.Retransmitted = false;
      s.Lost = true;
    }
  }
}

// RFC 8985 7.2: a probe once two round trips pass without an acknowledgement (longer when one
// segment is out, which a peer may acknowledge late), where it comes before the timeout; only
// with SACK, with a round trip measured, one per episode. RFC 8985 sends none during a
// recovery; here one goes in a fast recovery once every hole has gone again, where nothing but
// the timeout would otherwise follow: the acknowledgement of the repaired holes lost on the way
// (on a lossy path, the most common end of a recovery), or a retransmission lost that only a
// later segment's arrival shows (RFC 8985 6.2). A recovery after a timeout keeps its back-off.
void ArmProbe(MachineData& c, util::Clock::time_point now) {
  c.RetransmitAt = c.Std.RtoAt;
  c.Std.ProbeArmed = false;
  const bool repairing = c.RecoveryPoint && (!c.Std.FastRecovery ||
                                             SackScoreboard::NextHole(c.SentSegments).has_value());
  if (!c.Std.Opt.Sack || repairing || c.Std.TlpEnd || !c.Std.Rto.HasSample() ||
      c.SentSegments.empty()) {
    return;
  }
  std::chrono::nanoseconds wait =
      std::max<std::chrono::nanoseconds>(2 * c.Std.Rto.Srtt(), kMinProbeWait);
  if (c.InFlightBytes() <= c.Smss()) wait += kWorstCaseDelayedAck;
  if (now + wait >= c.Std.RtoAt) return;
  c.RetransmitAt = now + wait;
  c.Std.ProbeArmed = true;
}

// The segment a probe without new data sends again: the last one, or where the peer holds that
// (its SACK blocks reported it), the highest it does not hold, so that the tail's hole goes
// again instead of nothing until the timeout.
std::optional<std::size_t> HighestNotHeld(const MachineData& c) {
  for (std::size_t i = c.SentSegments.size(); i-- > 0;) {
    if (!c.SentSegments[i].Sacked) return i;
  }
  return std::nullopt;
}

// RFC 8985 7.3: new data where the peer's window takes it, else the last segment again,
// whatever the congestion window; the timeout is armed after it. The new data is up to
// kProbeSegments segments, not one: a lone segment that arrives in order waits for the
// receiver's delayed acknowledgement (40 ms from the Linux kernel), where a second one is
// answered at once (RFC 9293 3.8.6.3: at least every second full-sized segment). The probe
// that follows a lost acknowledgement, its most common cause on a lossy path, then costs a
// round trip instead of the delayed acknowledgement's timer.
void SendLossProbe(MachineData& c, util::Clock::time_point now, Outbox& out) {
  c.Std.ProbeArmed = false;
  const std::uint32_t room = SegmentRoom(c);
  std::uint32_t n = std::min<std::uint32_t>(
      {c.BytesToBeSent(), kProbeSegments * room, RoomIn(c.SndWnd, c.InFlightBytes())});
  if (n != 0 && c.BytesToBeSent() <= c.SendBuffer.Len()) {
    while (n != 0) {
      const std::uint32_t m = std::min(n, room);
      c.SentSegments.push_back(Segment{c.SndNxt, c.SndNxt + m, now, false});
      c.SentSegments.back().LastSent = now;
      out.Segments.push_back(MarshalFromSendRing(c, c.SndNxt, m));
      c.SndNxt += m;
      n -= m;
    }
    c.Std.TlpResent = false;
  } else if (const std::optional<std::size_t> i = HighestNotHeld(c)) {
    c.Std.TlpStart = SeqMax(c.SndUna, c.SentSegments[*i].StartSeq);
    Retransmit(c, *i, now, out);
    c.Std.TlpResent = true;
  }
  c.Std.TlpEnd = c.SndNxt;
  c.Std.TlpDuplicate = false;
  c.Std.RtoAt = now + c.Std.Rto.Rto();
  c.RetransmitAt = c.Std.RtoAt;
}

// RFC 2883: the first block reports data received twice when it lies below the
// acknowledgement or inside the second block.
bool ReportsDuplicate(const wire::TcpOptions& o, Seq k, Seq start, Seq end) {
  const auto blocks = o.SackBlocks();
  if (blocks.empty()) return false;
  const Seq left(blocks[0].Left), right(blocks[0].Right);
  const bool dsack = right <= k || (blocks.size() > 1 && Seq(blocks[1].Left) <= left &&
                                    right <= Seq(blocks[1].Right));
  return dsack && left <= start && end <= right;
}

// RFC 8985 7.4: the episode ends when the acknowledgement reaches the probe's end, or when a
// recovery begins (which answers the loss itself). A probe that sent the last segment again
// then shows a loss, of the segment or of the probe, unless the peer reported receiving it
// twice: the window falls as for one loss.
void EndProbeEpisode(MachineData& c, std::uint32_t flight, util::Clock::time_point now) {
  if (!c.Std.TlpEnd) return;
  if (c.RecoveryPoint) {
    c.Std.TlpEnd.reset();
    return;
  }
  if (c.SndUna < *c.Std.TlpEnd) return;
  if (c.Std.TlpResent && !c.Std.TlpDuplicate) {
    RuleOf(c).OnLoss(flight, now);
    RuleOf(c).OnRecoveryEnd();
  }
  c.Std.TlpEnd.reset();
}

void EnterFastRecovery(MachineData& c, util::Clock::time_point now, Outbox& out) {
  c.RecoveryPoint = c.HighestSent();
  c.Std.FastRecovery = true;
  RuleOf(c).OnLoss(c.SndNxt - c.SndUna, now);
  // RFC 6675 5 step 4.3 and RFC 6582 3.2 step 2: the oldest segment goes at once, whatever
  // the window holds.
  c.SentSegments.front().Lost = true;
  if (c.Std.Cc == CongestionControl::Tahoe) {
    // Tahoe has no fast recovery: as after a timeout, everything not held goes again in slow
    // start from the oldest byte.
    c.Std.FastRecovery = false;
    for (Segment& s : c.SentSegments) s.Lost = s.Lost || !s.Sacked;
  }
  if (!c.SentSegments.front().Sacked) Retransmit(c, 0, now, out);
  ArmProbe(c, now);  // none while holes wait to go again
}

void EndRecovery(MachineData& c) {
  if (c.Std.FastRecovery) RuleOf(c).OnRecoveryEnd();
  c.RecoveryPoint.reset();
  c.Std.FastRecovery = false;
}

}  // namespace

WindowRule& RuleOf(MachineData& c) {
  if (!c.Std.Rule) c.Std.Rule = MakeWindowRule(c.Std.Cc, c.Smss());
  return *c.Std.Rule;
}

std::uint32_t InFlightEstimate(const MachineData& c) {
  const std::uint32_t pipe = SackScoreboard::Pipe(c.SentSegments, c.SndUna);
  if (c.Std.Opt.Sack || !c.Std.FastRecovery) return pipe;
  const std::uint32_t left = static_cast<std::uint32_t>(c.Std.DupAcks) * c.Smss();
  return pipe > left ? pipe - left : 0;
}

std::uint32_t PeerWindowOf(const MachineData& c, const wire::TcpPacket& seg) {
  if (!c.Standard()) return seg.Header.WindowSize;
  return std::uint32_t{seg.Header.WindowSize} << c.Std.Opt.SndShift;
}

bool StandardSegmentArrived(MachineData& c, const wire::TcpPacket& seg) {
  if (!c.Std.Opt.Timestamps || seg.Options.Len == 0) return true;
  const wire::TcpOptions o = wire::ParseOptions(seg.Options.View());
  if (!o.Ts) return true;
  const bool recent_valid = !c.Std.TsRecentAt || c.Std.Now - *c.Std.TsRecentAt < kPawsIdle;
  if (recent_valid && static_cast<std::int32_t>(o.Ts->Value - c.Std.TsRecent) < 0) return false;
  if (Seq(seg.Header.SeqNum) <= c.RcvNxt) {
    c.Std.TsRecent = o.Ts->Value;
    c.Std.TsRecentAt = c.Std.Now;
  }
  return true;
}

namespace {

void SendWithinWindows(MachineData& c, util::Clock::time_point now, Outbox& out, bool full_only) {
  if (c.SndNxt < c.SndUna) c.SndNxt = c.SndUna;
  const std::uint32_t cwnd = RuleOf(c).Cwnd();
  // Holes first (RFC 6675 NextSeg rule 1), while the window has room for them.
  if (c.RecoveryPoint) {
    while (const std::optional<std::size_t> i = SackScoreboard::NextHole(c.SentSegments)) {
      const std::uint32_t n = SegmentLength(c, c.SentSegments[*i]);
      if (InFlightEstimate(c) + n > cwnd) return;
      Retransmit(c, *i, now, out);
    }
  }
  const bool hold_tail = full_only && c.InFlightBytes() != 0;
  for (bool first = true;; first = false) {
    const std::uint32_t to_send = WaitingToSend(c, first, now, out);
    if (to_send == 0) return;
    const std::uint32_t room =
        std::min(RoomIn(c.SndWnd, c.InFlightBytes()), RoomIn(cwnd, InFlightEstimate(c)));
    const std::uint32_t full = SegmentRoom(c);
    const std::uint32_t n = std::min<std::uint32_t>({room, to_send, full});
    if (n == 0) return;
    if (hold_tail && n < full) return;
    // Sender SWS avoidance (RFC 9293 3.8.6.2.1): while data is in flight, a window that opened
    // by less than a segment (congestion avoidance grows it by SMSS*SMSS/cwnd per ACK) waits
    // for a full one instead of sending a sliver that takes a queue slot of its own.
    if (n < full && n < to_send && c.InFlightBytes() != 0) return;
    if (c.SentSegments.empty()) SetRTO(c, 1, now);
    c.SentSegments.push_back(Segment{c.SndNxt, c.SndNxt + n, now, false});
    c.SentSegments.back().LastSent = now;
    out.Segments.push_back(MarshalFromSendRing(c, c.SndNxt, n));
    c.SndNxt += n;
  }
}

}  // namespace

void StandardSendingPass(MachineData& c, util::Clock::time_point now, Outbox& out, bool full_only) {
  if (!Sending(c)) return;
  const Seq sent = c.SndNxt;
  const std::size_t segments = out.Segments.size();
  SendWithinWindows(c, now, out, full_only);
  // RFC 8985 7.2: new data sent restarts the probe's wait; in a recovery, so does a hole sent
  // again (the last may let the probe go).
  if (c.SndNxt > sent || (c.RecoveryPoint && out.Segments.size() > segments)) ArmProbe(c, now);
}

void ArmStandardTimer(MachineData& c, util::Clock::time_point now) {
  c.Std.RtoAt = now + c.Std.Rto.Rto();
  ArmProbe(c, now);
}

void StandardTakeAcknowledgement(MachineData& c, const wire::TcpPacket& seg,
                                 util::Clock::time_point now, Outbox& out) {
  const Seq k(seg.Header.AckNum);
  const bool advances = k > c.SndUna && k <= c.HighestSent() + 1 && k <= c.LastByteWritten + 1;
  const std::uint32_t flight = c.SndNxt - c.SndUna;
  const std::uint32_t window = PeerWindowOf(c, seg);
  std::uint32_t newly_sacked = 0;
  std::optional<std::uint32_t> echo;
  if (seg.Options.Len != 0 && (c.Std.Opt.Sack || c.Std.Opt.Timestamps)) {
    const wire::TcpOptions o = wire::ParseOptions(seg.Options.View());
    if (c.Std.Opt.Sack) {
      newly_sacked = SackScoreboard::TakeBlocks(c.SentSegments, o.SackBlocks(), c.SndUna);
    }
    if (c.Std.Opt.Timestamps && o.Ts) echo = o.Ts->Echo;
    if (c.Std.TlpEnd && c.Std.TlpResent && ReportsDuplicate(o, k, c.Std.TlpStart, *c.Std.TlpEnd)) {
      c.Std.TlpDuplicate = true;
    }
  }
  // RFC 5681 2 (with RFC 6675 2: one that reports new SACKed data counts too).
  const bool duplicate = !advances && k == c.SndUna && !c.SentSegments.empty() &&
                         seg.Payload.empty() &&
                         (seg.Header.Flags & (wire::kFin | wire::kSyn)) == 0 &&
                         (window == c.SndWnd || newly_sacked != 0);
  WindowRule& rule = RuleOf(c);
  // A segment sent again in an episode that has ended is still watched for its retransmission
  // being lost too (below: such a segment starts no episode of its own otherwise).
  const bool repaired = !c.SentSegments.empty() && c.SentSegments.front().Retransmitted;
  if ((c.RecoveryPoint || c.Std.TlpEnd || repaired) && (advances || newly_sacked != 0)) {
    FindLostByTime(c, k, /*every=*/!c.RecoveryPoint && c.Std.TlpEnd.has_value());
  }
  std::uint32_t acked = 0;
  std::optional<std::chrono::nanoseconds> rtt;
  if (advances) {
    acked = k - c.SndUna;
    rtt = AdvanceTo(c, k, echo, now);
    c.Std.FirstTimeout.reset();
    // Without SACK each duplicate said a segment beyond the hole had arrived; those the
    // acknowledgement now covers (all but the repaired one) no longer count apart.
    const int covered = static_cast<int>(acked / c.Smss());
    c.Std.DupAcks =
        c.Std.FastRecovery && !c.Std.Opt.Sack ? std::max(0, c.Std.DupAcks - covered + 1) : 0;
  } else if (duplicate) {
    ++c.Std.DupAcks;
  }
  if (c.Std.Opt.Sack) SackScoreboard::MarkLost(c.SentSegments, c.Smss());
  if (!c.RecoveryPoint) {
    // One reduction per loss episode (RFC 5681 3.2, RFC 9438 4.6): a segment sent after the
    // recovery point, found lost and sent again before the episode ended, is repaired already;
    // the acknowledgements that report what lies above it while its retransmission travels
    // begin no second episode (nor send it a third time).
    const bool still_repaired = !c.SentSegments.empty() && c.SentSegments.front().Retransmitted;
    const bool lost = !still_repaired &&
                      (c.Std.DupAcks >= kStandardDupAcks ||
                       (c.Std.Opt.Sack && !c.SentSegments.empty() && c.SentSegments.front().Lost));
    if (lost && !c.SentSegments.empty()) {
      EnterFastRecovery(c, now, out);
    } else if (advances) {
      rule.OnAck({acked, now, c.Std.Rto.Srtt(), rtt, c.SndUna, c.SndNxt});
    }
  } else if (advances) {
    if (c.SndUna >= *c.RecoveryPoint || c.SentSegments.empty()) {
      EndRecovery(c);
    } else if (!c.Std.FastRecovery) {
      rule.OnAck(
          {acked, now, c.Std.Rto.Srtt(), rtt, c.SndUna, c.SndNxt});  // slow start after a timeout
    } else if (!c.Std.Opt.Sack) {
      if (c.Std.Cc == CongestionControl::Reno) {
        EndRecovery(c);  // RFC 5681 3.2 step 6: Reno leaves at the first new acknowledgement
      } else {
        c.SentSegments.front().Lost = true;  // RFC 6582 3.2 step 5: a partial acknowledgement
      }
    }
  }
  EndProbeEpisode(c, flight, now);
  const bool opened = window > c.SndWnd;
  c.SndWnd = window;
  // RFC 6298 5.3: new data acknowledged restarts the timer.
  if (advances) SetRTO(c, 1, now);
  if (advances) out.Acked = true;
  if (advances || opened || duplicate) SendingPass(c, now, out);
  if (advances) SendFinWhenDrained(c, now, out);
}

void StandardRetransmissionDue(MachineData& c, util::Clock::time_point now, Outbox& out) {
  if (now < c.RetransmitAt || c.SentSegments.empty()) return;
  if (c.Std.ProbeArmed) {
    SendLossProbe(c, now, out);
    return;
  }
  c.Std.TlpEnd.reset();
  if (!c.Std.FirstTimeout) {
    c.Std.FirstTimeout = now;
  } else if (now - *c.Std.FirstTimeout >= kStandardGiveUp) {
    SetState(c, SocketState::Closed, out);
    out.Report(EventKind::SenderGaveUp);
    return;
  }
  RuleOf(c).OnTimeout(c.SndNxt - c.SndUna, now);
  c.RecoveryPoint = c.HighestSent();
  c.Std.FastRecovery = false;
  c.Std.DupAcks = 0;
  // RFC 6675 5.1: everything not SACKed is taken for lost and goes again as the window allows,
  // the oldest first. A peer that still has not acknowledged a segment it reported held has
  // dropped what it held (RFC 2018 8): then its reports count no more.
  const bool reneged = c.SentSegments.front().Sacked;
  for (Segment& s : c.SentSegments) {
    if (reneged) s.Sacked = false;
    if (!s.Sacked) s.Lost = true;
    s.Retransmitted = false;
  }
  c.Std.Rto.BackOff();
  SetRTO(c, 1, now);
  StandardSendingPass(c, now, out, false);
  // The window may hold less than the oldest segment: it goes regardless.
  if (!c.SentSegments.empty() && !c.SentSegments.front().Retransmitted &&
      !c.SentSegments.front().Sacked) {
    Retransmit(c, 0, now, out);
  }
}

}  // namespace tcp
