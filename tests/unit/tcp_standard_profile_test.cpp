// The standard profile of a connection, driven through its inputs on a fake clock: options
// negotiated and applied, SACK blocks reported and acted on, the RFC 6298 timer, NewReno's
// partial acknowledgements, CUBIC's curve, and the bound on what is in flight.

#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "tcp/congestion_cubic.hpp"
#include "tcp/rto.hpp"
#include "tcp/sack_blocks.hpp"
#include "tcp/sack_scoreboard.hpp"
#include "tcp/standard_sender.hpp"
#include "tcp_machine_fixture.hpp"
#include "wire/tcp_options.hpp"

namespace machinetest {
namespace {

using tcp::CongestionControl;
using tcp::Profile;
using wire::SackBlock;
using wire::TcpOptions;

constexpr std::uint32_t kMss = 1360;
// A full segment's data beside the timestamps: the MSS bounds both (RFC 9293 3.7.1).
constexpr std::uint32_t kTsMss = kMss - tcp::kTimestampOptionBytes;

wire::TcpPacket WithOptions(wire::TcpPacket p, const TcpOptions& o) {
  p.Options = wire::EncodeOptions(o);
  p.Header.DataOffset = static_cast<std::uint8_t>(wire::kTcpHeaderLen + p.Options.Len);
  p.Mss = o.Mss;
  return p;
}

TcpOptions KernelSyn(bool ws = true, bool sack = true, bool ts = true) {
  TcpOptions o;
  o.Mss = 1460;
  if (ws) o.WindowShift = 7;
  o.SackPermitted = sack;
  if (ts) o.Ts = wire::Timestamps{100, 0};
  return o;
}

TcpOptions OptionsOf(const wire::TcpPacket& p) {
  return wire::ParseOptions(p.Options.View());
}

// A standard-profile client whose SYN+ACK carried `peer`; the next byte it sends is
// next_seq, the next it expects ack_n.
Endpoint Client(const TcpOptions& peer, CongestionControl cc = CongestionControl::NewReno,
                std::uint32_t next_seq = 1000, std::uint32_t ack_n = 5000) {
  Endpoint e(std::unique_ptr<Machine>(
      new Machine(Machine::Connecting(kId, next_seq - 1, Profile::Standard))));
  e.M().SetCongestionControl(cc);
  e.Open(t0);
  e.Sent();
  e.Arrive(WithOptions(Seg(wire::kSynAck, ack_n - 1, next_seq), peer), t0);
  EXPECT_EQ(e.State(), SocketState::Established);
  e.Sent();
  e.Events();
  e.Woken();
  return e;
}

// An acknowledgement from the peer of a client, with SACK blocks.
wire::TcpPacket Ack(std::uint32_t ack, std::vector<SackBlock> blocks = {},
                    std::uint16_t window = 65535) {
  TcpOptions o;
  for (const SackBlock& b : blocks) o.AddSack(b);
  return WithOptions(Seg(wire::kAck, 5000, ack, window), o);
}

TEST(StandardOptions, SynOffersEveryOptionWithTtlAndScaleOfTheReceiveRing) {
  Endpoint e(
      std::unique_ptr<Machine>(new Machine(Machine::Connecting(kId, 999, Profile::Standard))));
  e.Open(t0);
  const auto syn = e.Sent();
  ASSERT_EQ(syn.size(), 1u);
  const TcpOptions o = OptionsOf(syn[0]);
  EXPECT_EQ(o.Mss, 1360);
  EXPECT_EQ(o.WindowShift, 5);  // 1 MiB >> 5 fits 16 bits
  EXPECT_TRUE(o.SackPermitted);
  ASSERT_TRUE(o.Ts.has_value());
  EXPECT_EQ(o.Ts->Echo, 0u);
  EXPECT_EQ(syn[0].Header.WindowSize, 65535);  // a SYN's window is never scaled
}

// RFC 7323 2: window scaling holds only when both SYNs carried it, and then both ways.
TEST(StandardOptions, WindowScaleNegotiatedAndAppliedBothWays) {
  struct Case {
    const char* name;
    bool client;   // this node opened the connection
    bool peer_ws;  // the peer's SYN offered window scaling
    std::uint8_t snd_shift, rcv_shift;
    std::uint32_t peer_window;  // from a window field of 100
    std::uint16_t our_field;    // with nothing unread
  };
  const Case cases[] = {
      {"client, both scale", true, true, 7, 5, 100u << 7, (1u << 20) >> 5},
      {"client, peer lacks it", true, false, 0, 0, 100, 65535},
      {"server, both scale", false, true, 7, 5, 100u << 7, (1u << 20) >> 5},
      {"server, peer lacks it", false, false, 0, 0, 100, 65535},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Endpoint> e;
    if (c.client) {
      e.emplace(Client(KernelSyn(c.peer_ws)));
    } else {
      const wire::TcpPacket syn = WithOptions(Seg(wire::kSyn, 4999, 0), KernelSyn(c.peer_ws));
      e.emplace(std::unique_ptr<Machine>(new Machine(
          Machine::Answering(kId, 999, 4999, tcp::PeerDialect::Of(syn), Profile::Standard))));
      e->Open(t0);
      const auto synack = e->Sent();
      ASSERT_EQ(synack.size(), 1u);
      // The SYN+ACK answers an offer, and only an offer.
      EXPECT_EQ(OptionsOf(synack[0]).WindowShift.has_value(), c.peer_ws);
      e->Arrive(Seg(wire::kAck, 5000, 1000, 100), t0);
      EXPECT_EQ((*e)->SndWnd, c.peer_window);
    }
    EXPECT_EQ((*e)->Std.Opt.SndShift, c.snd_shift);
    EXPECT_EQ((*e)->Std.Opt.RcvShift, c.rcv_shift);
    e->Arrive(Ack(1000, {}, 100), t0);
    EXPECT_EQ((*e)->SndWnd, c.peer_window);
    e->Arrive(Data(5000, 1000, 10), t0 + 1ms);
    const auto acks = e->Sent();
    ASSERT_FALSE(acks.empty());
    EXPECT_EQ(acks.back().Header.WindowSize,
              std::min<std::uint32_t>(((1u << 20) - 10) >> c.rcv_shift, 65535))
        << "our_field " << c.our_field;
  }
}

// RFC 2018 4: the first block holds the latest arrival; the others repeat the most recent
// blocks; acknowledged blocks go; at most four.
TEST(SackBlocks, OrderAndCountForASetOfHoles) {
  struct Case {
    const char* name;
    std::vector<SackBlock> arrivals;  // held runs after each out-of-order arrival
    std::uint32_t rcv_nxt;
    std::vector<SackBlock> want;
  };
  const Case cases[] = {
      {"one hole", {{200, 300}}, 100, {{200, 300}}},
      {"latest first",
       {{200, 300}, {400, 500}, {600, 700}},
       100,
       {{600, 700}, {400, 500}, {200, 300}}},
      {"a run that grew replaces its older block",
       {{200, 300}, {400, 500}, {400, 600}},
       100,
       {{400, 600}, {200, 300}}},
      {"a filled gap joins two blocks", {{200, 300}, {400, 500}, {200, 500}}, 100, {{200, 500}}},
      {"at most four, the oldest dropped",
       {{200, 300}, {400, 500}, {600, 700}, {800, 900}, {1000, 1100}},
       100,
       {{1000, 1100}, {800, 900}, {600, 700}, {400, 500}}},
      {"acknowledged blocks go", {{200, 300}, {400, 500}}, 300, {{400, 500}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tcp::SackBlocksToSend s;
    for (const SackBlock& b : c.arrivals) s.Arrived(b);
    s.Acknowledged(Seq(c.rcv_nxt));
    EXPECT_EQ(std::vector<SackBlock>(s.Blocks().begin(), s.Blocks().end()), c.want);
  }
}

TEST(SackBlocks, TheReceiverReportsItsHolesOnTheWire) {
  struct Case {
    bool timestamps;
    std::size_t most;  // blocks that fit beside the other options
  };
  for (const Case& c : {Case{true, 3}, Case{false, 4}}) {
    SCOPED_TRACE(c.timestamps);
    Endpoint e = Client(KernelSyn(true, true, c.timestamps));
    // Segments 1, 3, 5, 7, 9 of ten arrive: four holes before them.
    std::vector<SackBlock> last;
    for (std::uint32_t i = 1; i < 10; i += 2) {
      e.Arrive(Data(5000 + i * 100, 1000, 100), t0);
      const auto acks = e.Sent();
      ASSERT_EQ(acks.size(), 1u);
      EXPECT_EQ(acks[0].Header.AckNum, 5000u);
      const TcpOptions o = OptionsOf(acks[0]);
      last.assign(o.SackBlocks().begin(), o.SackBlocks().end());
      ASSERT_FALSE(last.empty());
      EXPECT_EQ(last[0], (SackBlock{5000 + i * 100, 5000 + i * 100 + 100}));
    }
    EXPECT_EQ(last.size(), c.most);
    EXPECT_EQ(last[1], (SackBlock{5700, 5800}));
    // The first hole filled: the acknowledgement moves, its block goes.
    e.Arrive(Data(5000, 1000, 100), t0);
    const TcpOptions o = OptionsOf(e.Sent().back());
    ASSERT_GE(o.SackCount, 1u);
    EXPECT_EQ(o.Sack[0], (SackBlock{5900, 6000}));
    for (const SackBlock& b : o.SackBlocks()) EXPECT_GT(b.Left, 5200u);
  }
}

// Ten segments in flight; the peer holds all but the holes: exactly the holes go again.
TEST(SackScoreboard, RetransmitsExactlyTheHoles) {
  for (CongestionControl cc :
       {CongestionControl::None, CongestionControl::Reno, CongestionControl::NewReno}) {
    SCOPED_TRACE(static_cast<int>(cc));
    Endpoint e = Client(KernelSyn(), CongestionControl::None);
    e.Write(10 * kTsMss, t0);
    ASSERT_EQ(e.Sent().size(), 10u);
    e.M().SetCongestionControl(cc);
    const auto at = [](std::uint32_t i) { return 1000 + i * kTsMss; };
    // Holes at segments 0, 3 and 6.
    e.Arrive(Ack(at(0), {{at(7), at(10)}, {at(4), at(6)}, {at(1), at(3)}}), t0 + 10ms);
    std::set<std::uint32_t> resent;
    for (const auto& s : e.Sent()) {
      if (!s.Payload.empty()) resent.insert(s.Header.SeqNum);
    }
    EXPECT_EQ(resent, (std::set<std::uint32_t>{at(0), at(3), at(6)}));
    EXPECT_EQ(tcp::SackScoreboard::SackedBytes(e->SentSegments), 7 * kTsMss);
  }
}

// RFC 8985 6.2: a retransmission that the peer still lacks once it has received a segment
// sent after it is lost too, and goes again without waiting for the timer.
TEST(SackScoreboard, ALostRetransmissionGoesAgainWhenALaterSegmentArrives) {
  Endpoint e = Client(KernelSyn(), CongestionControl::None);
  const auto at = [](std::uint32_t i) { return 1000 + i * kTsMss; };
  e.Write(10 * kTsMss, t0);
  ASSERT_EQ(e.Sent().size(), 10u);
  e.Arrive(Ack(at(0), {{at(1), at(10)}}), t0 + 10ms);
  auto sent = e.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Header.SeqNum, at(0));
  e.Write(kTsMss, t0 + 20ms);
  ASSERT_EQ(e.Sent().size(), 1u);  // segment 10, sent after the retransmission
  e.Arrive(Ack(at(0), {{at(1), at(11)}}), t0 + 30ms);
  sent = e.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Header.SeqNum, at(0));
  // Nothing sent after it has arrived yet: no third copy.
  e.Arrive(Ack(at(0), {{at(1), at(11)}}), t0 + 31ms);
  EXPECT_TRUE(e.Sent().empty());
}

// RFC 2018 8: a peer may drop what it reported held; after a timeout the sender no longer
// trusts such reports and sends the oldest segment again.
TEST(SackScoreboard, ATimeoutForgetsReportsOfAPeerThatDroppedThem) {
  Endpoint e = Client(KernelSyn(), CongestionControl::NewReno);
  e.Write(3 * kTsMss, t0);
  ASSERT_EQ(e.Sent().size(), 3u);
  e.Arrive(Ack(1000, {{1000, 1000 + 3 * kTsMss}}), t0 + 10ms);
  e.Sent();
  EXPECT_EQ(tcp::SackScoreboard::SackedBytes(e->SentSegments), 3 * kTsMss);
  e.Tick(*e.M().NextDeadline());
  const auto sent = e.Sent();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].Header.SeqNum, 1000u);
  EXPECT_EQ(tcp::SackScoreboard::SackedBytes(e->SentSegments), 0u);
}

// RFC 6298 2 and 5.5: the first sample, later ones, the floor, back-off and its ceiling.
TEST(Rfc6298, Arithmetic) {
  using ns = std::chrono::nanoseconds;
  struct Case {
    const char* name;
    std::vector<ns> samples;
    int backoffs;
    ns srtt, rttvar, rto;
  };
  const Case cases[] = {
      {"no sample", {}, 0, 0ms, 0ms, 1s},
      {"first sample", {100ms}, 0, 100ms, 50ms, 300ms},
      {"second sample", {100ms, 200ms}, 0, 112500us, 62500us, 362500us},
      {"floor", {10ms}, 0, 10ms, 5ms, 200ms},
      {"back-off doubles", {100ms}, 2, 100ms, 50ms, 1200ms},
      {"back-off stops at the ceiling", {20s}, 3, 20s, 10s, 60s},
      {"a sample undoes the back-off", {100ms, 100ms}, 0, 100ms, 37500us, 250ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tcp::Rfc6298Rto r;
    for (ns s : c.samples) r.Sample(s);
    if (std::string(c.name) == "a sample undoes the back-off") {
      r = tcp::Rfc6298Rto();
      r.Sample(100ms);
      r.BackOff();
      r.Sample(100ms);
    }
    for (int i = 0; i < c.backoffs; ++i) r.BackOff();
    EXPECT_EQ(r.Srtt(), c.srtt);
    EXPECT_EQ(r.RttVar(), c.rttvar);
    EXPECT_EQ(r.Rto(), c.rto);
  }
}

TEST(Rfc6298, TheConnectionBacksOffAndGivesUpAfterAHundredSeconds) {
  Endpoint e = Client(KernelSyn());
  e.Write(100, t0);
  ASSERT_EQ(e.Sent().size(), 1u);
  Time t = t0;
  std::vector<std::chrono::milliseconds> gaps;
  for (int i = 0; i < 40 && e.State() != SocketState::Closed; ++i) {
    const Time due = *e.M().NextDeadline();
    gaps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(due - t));
    t = due;
    e.Tick(t);
    if (e.State() != SocketState::Closed) {
      EXPECT_EQ(e.Sent().size(), 1u);
    }
  }
  EXPECT_EQ(e.State(), SocketState::Closed);
  // 1 s at first (no sample), then doubling up to the ceiling.
  ASSERT_GE(gaps.size(), 4u);
  EXPECT_EQ(gaps[0], 1000ms);
  EXPECT_EQ(gaps[1], 2000ms);
  EXPECT_EQ(gaps[2], 4000ms);
  EXPECT_GE(t - (t0 + 1s), tcp::kStandardGiveUp);
  EXPECT_LT(t - (t0 + 1s), tcp::kStandardGiveUp + 61s);
}

// The SYN, the SYN+ACK and the FIN left unanswered. Classic: resends at 2, 6 and 12 s, given up
// at 20 s. Standard: the RFC 6298 timer, 1 s for a SYN (2.1) and the current RTO for a FIN
// (300 ms after a sample of 100 ms), doubled at each expiry up to 60 s, given up once
// retransmissions went unanswered for 3 minutes (a SYN) or 100 s (a FIN; RFC 9293 3.8.3).
TEST(ControlRetries, SynAndFinResendOnTheTimerOfTheirProfile) {
  using ms = std::chrono::milliseconds;
  enum class What { Syn, SynAck, Fin };
  struct Case {
    const char* name;
    Profile profile;
    What what;
    std::vector<ms> waits;  // between the first send and each expiry; the last gives up
  };
  const std::vector<ms> classic = {2000ms, 4000ms, 6000ms, 8000ms};
  const std::vector<ms> syn = {1000ms,  2000ms,  4000ms,  8000ms,
                               16000ms, 32000ms, 60000ms, 60000ms};  // gives up at 183 s
  const std::vector<ms> fin = {300ms,  600ms,   1200ms,  2400ms, 4800ms,
                               9600ms, 19200ms, 38400ms, 60000ms};  // gives up at 136.5 s
  const Case cases[] = {
      {"classic SYN", Profile::Classic, What::Syn, classic},
      {"classic SYN+ACK", Profile::Classic, What::SynAck, classic},
      {"classic FIN", Profile::Classic, What::Fin, classic},
      {"standard SYN", Profile::Standard, What::Syn, syn},
      {"standard SYN+ACK", Profile::Standard, What::SynAck, syn},
      {"standard FIN", Profile::Standard, What::Fin, fin},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool standard = c.profile == Profile::Standard;
    std::optional<Endpoint> e;
    Time t = t0;
    if (c.what == What::Syn) {
      e.emplace(std::unique_ptr<Machine>(new Machine(Machine::Connecting(kId, 999, c.profile))));
      e->Open(t);
    } else if (c.what == What::SynAck) {
      const wire::TcpPacket syn =
          standard ? WithOptions(Seg(wire::kSyn, 4999, 0), KernelSyn()) : Seg(wire::kSyn, 4999, 0);
      e.emplace(std::unique_ptr<Machine>(
          new Machine(Machine::Answering(kId, 999, 4999, tcp::PeerDialect::Of(syn), c.profile))));
      e->Open(t);
    } else {
      e.emplace(standard ? Client(KernelSyn()) : Make(SocketState::Established));
      e->Write(100, t);
      t += 100ms;
      e->Arrive(standard ? Ack(1100) : Seg(wire::kAck, 5000, 1100), t);
      e->Shutdown(tcp::kShutdownWrite, t);
      ASSERT_EQ(e->State(), SocketState::FinWait1);
    }
    ASSERT_FALSE(e->Sent().empty());
    e->Events();
    const std::uint8_t flag = c.what == What::Fin ? wire::kFin : wire::kSyn;
    std::vector<ms> waits;
    std::size_t resends = 0;
    std::vector<int> attempts;
    for (int i = 0; i < 20 && e->State() != SocketState::Closed; ++i) {
      const Time due = *e->M().NextDeadline();
      waits.push_back(std::chrono::duration_cast<ms>(due - t));
      t = due;
      e->Tick(t);
      for (const auto& s : e->Sent()) resends += (s.Header.Flags & flag) != 0;
      for (const auto& ev : e->Events()) {
        if (ev.Kind == tcp::EventKind::HandshakeRetry || ev.Kind == tcp::EventKind::FinRetry) {
          attempts.push_back(ev.Attempt);
        }
      }
    }
    EXPECT_EQ(e->State(), SocketState::Closed);
    EXPECT_EQ(waits, c.waits);
    EXPECT_EQ(resends, c.waits.size() - 1);
    ASSERT_EQ(attempts.size(), c.waits.size());  // one report per expiry, numbered from 0
    for (std::size_t i = 0; i < attempts.size(); ++i) EXPECT_EQ(attempts[i], int(i));
  }
}

// RFC 6298 5.7: after a SYN that went again, data starts with an RTO of 3 s until a sample.
TEST(ControlRetries, DataAfterARetransmittedSynStartsAtThreeSeconds) {
  Endpoint e(
      std::unique_ptr<Machine>(new Machine(Machine::Connecting(kId, 999, Profile::Standard))));
  e.Open(t0);
  e.Tick(t0 + 1s);
  ASSERT_EQ(e.Sent().size(), 2u);
  e.Arrive(WithOptions(Seg(wire::kSynAck, 4999, 1000), KernelSyn()), t0 + 1100ms);
  ASSERT_EQ(e.State(), SocketState::Established);
  EXPECT_EQ(e->Std.Rto.Rto(), 3s);
}

// Without SACK, RFC 6582: the third duplicate resends the oldest segment; a partial
// acknowledgement resends the next hole at once under NewReno, not under Reno (RFC 5681).
// Grows the window of a client that wrote at t0: acknowledges segment by segment, a
// millisecond apart, until `segments` are in flight; returns the time of the last one.
Time GrowFlight(Endpoint& e, std::uint32_t segments) {
  Time t = t0;
  e.Sent();
  while (e->InFlightBytes() < segments * kMss) {
    t += 1ms;
    e.Arrive(Ack((e->SndUna + kMss).Raw()), t);
    e.Sent();
  }
  return t;
}

TEST(NewReno, PartialAcknowledgementResendsTheNextHole) {
  for (CongestionControl cc : {CongestionControl::NewReno, CongestionControl::Reno}) {
    SCOPED_TRACE(static_cast<int>(cc));
    Endpoint e = Client(KernelSyn(true, false, false), cc);
    e.Write(40 * kMss, t0);
    Time t = GrowFlight(e, 8);
    const std::uint32_t s0 = e->SndUna.Raw();
    const std::uint32_t s3 = s0 + 3 * kMss;
    for (int i = 0; i < 2; ++i) e.Arrive(Ack(s0), t);
    for (const auto& s : e.Sent()) EXPECT_NE(s.Header.SeqNum, s0);  // not yet
    const std::uint32_t flight = e->InFlightBytes();
    e.Arrive(Ack(s0), t);
    auto sent = e.Sent();
    ASSERT_FALSE(sent.empty()) << "dup " << e->Std.DupAcks << " fr " << e->Std.FastRecovery
                               << " flight " << flight << " cwnd " << e->Std.Rule->Cwnd()
                               << " pipe " << tcp::InFlightEstimate(*e) << " segs "
                               << e->SentSegments.size() << " front lost "
                               << e->SentSegments.front().Lost;
    EXPECT_EQ(sent[0].Header.SeqNum, s0);
    EXPECT_EQ(e->Std.Rule->Ssthresh(), std::max(flight / 2, 2 * kMss));
    // The hole at s0 repaired; s3 is the next one.
    e.Arrive(Ack(s3), t + 1ms);
    sent = e.Sent();
    const bool resent_s3 =
        std::any_of(sent.begin(), sent.end(), [&](const auto& s) { return s.Header.SeqNum == s3; });
    EXPECT_EQ(resent_s3, cc == CongestionControl::NewReno)
        << "una " << e->SndUna.Raw() << " s3 " << s3 << " rp "
        << (e->RecoveryPoint ? e->RecoveryPoint->Raw() : 0) << " fr " << e->Std.FastRecovery;
    EXPECT_EQ(e->RecoveryPoint.has_value(), cc == CongestionControl::NewReno)
        << "una " << e->SndUna.Raw() << " s3 " << s3 << " rp "
        << (e->RecoveryPoint ? e->RecoveryPoint->Raw() : 0) << " fr " << e->Std.FastRecovery
        << " sent " << sent.size();
  }
}

// Sender SWS avoidance (RFC 9293 3.8.6.2.1): in congestion avoidance each acknowledgement
// opens the window by SMSS*SMSS/cwnd bytes; with plenty of data waiting, every segment sent is
// a full one, never that sliver.
TEST(StandardSender, CongestionAvoidanceSendsOnlyFullSegments) {
  for (CongestionControl cc : {CongestionControl::Reno, CongestionControl::Cubic}) {
    SCOPED_TRACE(static_cast<int>(cc));
    Endpoint e = Client(KernelSyn(true, false, false), cc);
    const std::uint32_t mss = e->SendMss;
    e.Write(300 * mss, t0);
    e.Sent();
    // A timeout: the threshold falls to half the flight, so growth is linear from there on.
    Time t = t0 + 2s;
    e.Tick(t);
    e.Sent();
    int full = 0;
    for (int i = 0; i < 150 && e->InFlightBytes() != 0; ++i) {
      t += 10ms;
      e.Arrive(Ack((e->SndUna + mss).Raw()), t);
      for (const auto& s : e.Sent()) {
        if (s.Payload.empty()) continue;
        EXPECT_EQ(s.Payload.size(), mss) << "after " << i << " acknowledgements";
        ++full;
      }
    }
    EXPECT_GT(full, 100);
  }
}

// RFC 9293 3.7.1 (RFC 6691): the peer's MSS bounds data and options together. Every data
// segment, first sent or sent again (after SACK blocks of a hole in the peer's data came to
// ride on it), fits; the file goes whole.
TEST(StandardSender, DataAndOptionsStayWithinThePeersMss) {
  struct Case {
    const char* name;
    TcpOptions peer;
    bool hole;           // the peer's data arrives with a hole: our segments carry SACK blocks
    std::uint32_t full;  // the data of a full first segment
  };
  TcpOptions small = KernelSyn();
  small.Mss = 536;
  const Case cases[] = {
      {"timestamps", KernelSyn(), false, kMss - 12},
      {"no timestamps", KernelSyn(true, true, false), false, kMss},
      {"timestamps and SACK blocks", KernelSyn(), true, kMss - 12},
      {"a peer's MSS of 536", small, false, 536 - 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Endpoint e = Client(c.peer);
    const std::uint32_t limit = std::min<std::uint32_t>(kMss, *c.peer.Mss);
    e.Write(8 * kMss, t0);
    std::vector<wire::TcpPacket> sent = e.Sent();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0].Payload.size(), c.full);
    if (c.hole) e.Arrive(Data(5010, 1000, 10), t0 + 1ms);
    const auto more = e.Sent();
    sent.insert(sent.end(), more.begin(), more.end());
    std::uint32_t resent_first = 0;
    for (Time t = t0 + 1ms; e->SndUna.Raw() == 1000 && sent.size() < 200;) {
      t = *e.M().NextDeadline();
      e.Tick(t);
      for (const auto& s : e.Sent()) {
        if (s.Header.SeqNum == 1000 && !s.Payload.empty()) resent_first = s.Payload.size();
        sent.push_back(s);
      }
      if (resent_first != 0) break;
    }
    EXPECT_EQ(resent_first, c.hole ? limit - 12 - 12 : c.full);  // NOP NOP SACK and one block
    for (const auto& s : sent) {
      EXPECT_LE(s.Payload.size() + s.Options.Len, limit) << s.Header.SeqNum;
    }
  }
}

// RFC 9438 4.2: after a loss the window follows W_cubic(t) = C (t - K)^3 + W_max, with
// K = cbrt(W_max (1 - beta) / C), at one window acknowledged per round trip.
TEST(Cubic, WindowFollowsTheCurve) {
  constexpr std::uint32_t mss = 1000;
  tcp::CubicRule r(mss);
  const auto rtt = 100ms;
  Time t = t0;
  // A segment acknowledged at `at`, with no round trip measured of its own.
  const auto ack = [&](Time at) {
    tcp::AckEvent a;
    a.Acked = mss;
    a.Now = at;
    a.Srtt = rtt;
    return a;
  };
  while (r.Cwnd() < 100 * mss) r.OnAck(ack(t));
  r.OnLoss(r.Cwnd(), t);
  const double w_max = r.WMax();
  EXPECT_NEAR(w_max, 100, 2);
  EXPECT_NEAR(r.Cwnd() / double(mss), 0.7 * w_max, 0.01);
  // The epoch begins with the first acknowledgement afterwards.
  t += rtt;
  r.OnAck(ack(t));
  const Time epoch = t;
  EXPECT_NEAR(r.K(), std::cbrt(w_max * (1 - tcp::CubicRule::kBeta) / tcp::CubicRule::kC), 1e-9);
  EXPECT_NEAR(r.WindowAt(0), tcp::CubicRule::kBeta * w_max, 1e-9);
  EXPECT_NEAR(r.WindowAt(r.K()), w_max, 1e-9);
  const double checks[] = {1.0, 2.0, 3.0, r.K(), r.K() + 1.0, r.K() + 2.0};
  std::size_t next = 0;
  while (next < std::size(checks)) {
    // One window of acknowledgements per round trip.
    const std::uint32_t window = r.Cwnd() / mss;
    for (std::uint32_t i = 0; i < window; ++i) r.OnAck(ack(t + rtt * i / window));
    t += rtt;
    const double elapsed = std::chrono::duration<double>(t - epoch).count();
    if (elapsed >= checks[next]) {
      const double w = r.Cwnd() / double(mss);
      const double formula = tcp::CubicRule::kC * std::pow(elapsed - r.K(), 3) + w_max;
      SCOPED_TRACE(elapsed);
      EXPECT_GE(w, formula - 1.5);
      EXPECT_LE(w, r.WindowAt(elapsed + 0.1) + 1.5);
      ++next;
    }
  }
}

// RFC 8985 7.2 and 7.3: once an acknowledgement has measured the round trip, two round trips
// without another (at least 10 ms; plus a delayed acknowledgement's 200 ms when one segment is
// out) send a probe before the timeout: new data where the window held some back (two segments,
// which a receiver acknowledges at once), else the last segment again. Where that wait would
// end after the timeout, or without SACK, the timeout.
TEST(TailLossProbe, WhenAndWhatTheProbeSends) {
  struct Case {
    const char* name;
    bool sack;
    CongestionControl cc;
    std::uint32_t segments;  // written at t0; the first is acknowledged at t0 + rtt
    util::Clock::duration rtt;
    util::Clock::duration wait;          // from that acknowledgement to the deadline
    std::optional<std::uint32_t> probe;  // the first segment it sends; nullopt: the timeout
    std::size_t count = 1;               // the segments it sends
  };
  const Case cases[] = {
      {"the last segment again", true, CongestionControl::None, 6, 10ms, 20ms, 5},
      {"new data the window held back", true, CongestionControl::NewReno, 10, 10ms, 20ms, 5, 2},
      {"at least 10 ms", true, CongestionControl::None, 6, 2ms, 10ms, 5},
      {"one segment out: the timeout comes first", true, CongestionControl::None, 2, 10ms, 200ms,
       std::nullopt},
      {"without SACK: the timeout", false, CongestionControl::None, 6, 10ms, 200ms, std::nullopt},
  };
  const auto at = [](std::uint32_t i) { return 1000 + i * kTsMss; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Endpoint e = Client(KernelSyn(true, c.sack), c.cc);
    e.Write(c.segments * kTsMss, t0);
    e.Sent();
    e.Arrive(Ack(at(1)), t0 + c.rtt);
    e.Sent();
    const auto deadline = e.M().NextDeadline();
    ASSERT_TRUE(deadline);
    EXPECT_EQ(*deadline - (t0 + c.rtt), c.wait);
    const auto rto = e->Std.Rto.Rto();
    e.Tick(*deadline);
    const auto sent = e.Sent();
    ASSERT_FALSE(sent.empty());
    if (c.probe) {
      ASSERT_EQ(sent.size(), c.count);
      for (std::size_t i = 0; i < c.count; ++i) {
        EXPECT_EQ(sent[i].Header.SeqNum, at(*c.probe + static_cast<std::uint32_t>(i)));
        EXPECT_EQ(sent[i].Payload.size(), kTsMss);
      }
      EXPECT_EQ(e->Std.Rto.Rto(), rto);  // a probe is no timeout: no back-off
    } else {
      EXPECT_EQ(sent[0].Header.SeqNum, at(1));
      EXPECT_EQ(e->Std.Rto.Rto(), 2 * rto);
    }
  }
}

// RFC 8985 7.4: the probe's episode. Everything acknowledged after the last segment went again
// shows a loss (of it or of the probe): the window falls once, unless the peer reported the
// probe received twice (a DSACK, RFC 2883). A report that the tail before the probe is missing
// starts a recovery at once, by RACK's time rule (RFC 8985 6.2).
TEST(TailLossProbe, TheAnswerToTheProbe) {
  struct Case {
    const char* name;
    CongestionControl cc;
    std::uint32_t segments;
    std::uint32_t ack;  // segments the answer acknowledges
    std::vector<std::pair<std::uint32_t, std::uint32_t>> blocks;  // of segments, [from, to)
    std::set<std::uint32_t> resent;                               // segments sent again
    std::optional<std::uint32_t> cwnd;                            // in segments
  };
  const Case cases[] = {
      {"all acknowledged: one loss", CongestionControl::NewReno, 3, 3, {}, {}, 2},
      {"all acknowledged, the probe reported twice",
       CongestionControl::NewReno,
       3,
       3,
       {{2, 3}},
       {},
       6},
      {"the tail before the probe missing",
       CongestionControl::None,
       6,
       1,
       {{5, 6}},
       {1, 2, 3, 4},
       std::nullopt},
  };
  const auto at = [](std::uint32_t i) { return 1000 + i * kTsMss; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Endpoint e = Client(KernelSyn(), c.cc);
    e.Write(c.segments * kTsMss, t0);
    e.Sent();
    e.Arrive(Ack(at(1)), t0 + 10ms);
    e.Sent();
    e.Tick(*e.M().NextDeadline());
    const auto probe = e.Sent();
    ASSERT_EQ(probe.size(), 1u);
    ASSERT_EQ(probe[0].Header.SeqNum, at(c.segments - 1));  // the last segment again
    std::vector<SackBlock> blocks;
    for (const auto& [from, to] : c.blocks) blocks.push_back({at(from), at(to)});
    e.Arrive(Ack(at(c.ack), blocks), t0 + 40ms);
    std::set<std::uint32_t> resent;
    for (const auto& s : e.Sent()) {
      if (!s.Payload.empty()) resent.insert((s.Header.SeqNum - 1000) / kTsMss);
    }
    EXPECT_EQ(resent, c.resent);
    EXPECT_EQ(e->RecoveryPoint.has_value(), !c.resent.empty());
    EXPECT_FALSE(e->Std.TlpEnd.has_value());  // the episode is over
    if (c.cwnd) {
      EXPECT_EQ(e->Std.Rule->Cwnd(), *c.cwnd * kTsMss);
    }
  }
}

// In a fast recovery a probe goes once every hole has gone again, not the timeout: the
// acknowledgement of the repair may be lost. Without new data it sends the highest segment the
// peer does not hold (here the repaired hole: every segment above it is held).
TEST(TailLossProbe, AProbeEndsARecoveryWhoseAcknowledgementIsLost) {
  for (const bool more_data : {false, true}) {
    SCOPED_TRACE(more_data);
    const auto at = [](std::uint32_t i) { return 1000 + i * kTsMss; };
    Endpoint e = Client(KernelSyn(), CongestionControl::None);
    e.Write(10 * kTsMss, t0);
    ASSERT_EQ(e.Sent().size(), 10u);
    e.Arrive(Ack(at(1)), t0 + 10ms);  // a round trip of 10 ms
    e.Arrive(Ack(at(1), {{at(2), at(10)}}), t0 + 11ms);
    auto sent = e.Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Header.SeqNum, at(1));
    ASSERT_TRUE(e->RecoveryPoint.has_value());
    if (more_data) e.Write(3 * kTsMss, t0 + 11ms);
    const auto written = e.Sent();  // the window of "none" takes it at once
    const Time due = *e.M().NextDeadline();
    EXPECT_EQ(due - (t0 + 11ms), 20ms);  // two round trips, far before the RTO
    e.Tick(due);
    sent = e.Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Header.SeqNum, more_data ? at(12) : at(1));
  }
}

// RFC 9406 4.2: CUBIC's first slow start leaves for a conservative one (a quarter of the
// growth) once a round's least round trip is above the previous round's by max(4 ms,
// min(an eighth of it, 16 ms)), measured over at least eight acknowledgements; five rounds
// later congestion avoidance begins, unless a round trip below the one that started it shows
// noise. Each round the sender fills its window; every acknowledgement is for one segment.
TEST(HyStartPlusPlus, SlowStartEndsWhenTheRoundTripRises) {
  struct Case {
    const char* name;
    std::vector<int> rtt_ms;  // of each round's acknowledgements, the last repeated; 0: none
    std::string phases;       // at each round's end: Slow start, Conservative, congestion Avoidance
  };
  const Case cases[] = {
      {"a steady round trip", {10}, "SSSSSSSS"},
      {"a rise of 4 ms over 10", {10, 10, 10, 14}, "SSSCCCCCAA"},
      {"a rise just short of it", {10, 10, 10, 13}, "SSSSSS"},
      {"over 100 ms an eighth of it", {100, 100, 100, 113}, "SSSC"},
      {"over 100 ms just short of an eighth", {100, 100, 100, 112}, "SSSS"},
      {"over 200 ms at most 16 ms", {200, 200, 200, 216}, "SSSC"},
      {"over 200 ms just short of 16 ms", {200, 200, 200, 215}, "SSSS"},
      {"over 1 ms at least 4 ms", {1, 1, 1, 5}, "SSSC"},
      {"over 1 ms just short of 4 ms", {1, 1, 1, 4}, "SSSS"},
      {"noise: back below the rise", {10, 10, 10, 14, 9}, "SSSCSS"},
      {"a round of six samples decides nothing", {10, 20}, "SSS"},
      {"no round trips measured", {0}, "SSSSSS"},
  };
  const auto letter = [](const tcp::CubicRule& r) {
    switch (r.SlowStartPhase()) {
      case tcp::HyStartPlusPlus::Phase::SlowStart:
        return 'S';
      case tcp::HyStartPlusPlus::Phase::Conservative:
        return 'C';
      default:
        return 'A';
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tcp::CubicRule r(kMss);
    Seq una(1000);
    Seq nxt = una + r.Cwnd();
    std::optional<Seq> round_end;
    std::size_t round = 0;
    std::string got;
    Time t = t0;
    while (got.size() < c.phases.size()) {
      una += kMss;
      if (!round_end || una >= *round_end) {
        if (round_end) got += letter(r), ++round;
        round_end = nxt;
      }
      tcp::AckEvent a;
      a.Acked = kMss;
      a.Now = t += 1ms;
      a.Srtt = 10ms;
      if (const int ms = c.rtt_ms[std::min(round, c.rtt_ms.size() - 1)]; ms != 0) {
        a.Rtt = std::chrono::milliseconds(ms);
      }
      a.Una = una;
      a.Nxt = nxt;
      const std::uint32_t before = r.Cwnd();
      r.OnAck(a);
      if (r.SlowStartPhase() == tcp::HyStartPlusPlus::Phase::SlowStart) {
        EXPECT_EQ(r.Cwnd() - before, kMss);
      } else if (r.SlowStartPhase() == tcp::HyStartPlusPlus::Phase::Conservative) {
        EXPECT_EQ(r.Cwnd() - before, kMss / tcp::HyStartPlusPlus::kCssGrowthDivisor);
      }
      nxt = una + r.Cwnd();
    }
    EXPECT_EQ(got, c.phases);
    // Congestion avoidance begins at the window reached: the threshold is set there.
    EXPECT_EQ(r.Ssthresh() != tcp::WindowRule::kUnbounded, c.phases.back() == 'A');
  }
}

// Two standard machines over a path that loses segments: after every input, what is in flight
// stays within the congestion window and the peer's window, and every byte arrives.
TEST(StandardInFlight, NeverExceedsEitherWindowAfterAnySend) {
  for (CongestionControl cc : {CongestionControl::Tahoe, CongestionControl::Reno,
                               CongestionControl::NewReno, CongestionControl::Cubic}) {
    SCOPED_TRACE(static_cast<int>(cc));
    Endpoint a(
        std::unique_ptr<Machine>(new Machine(Machine::Connecting(kId, 999, Profile::Standard))));
    a.M().SetCongestionControl(cc);
    a.Open(t0);
    const auto syn = a.Sent();
    Endpoint b(std::unique_ptr<Machine>(new Machine(Machine::Answering(
        kPeerId, 4999, syn[0].Header.SeqNum, tcp::PeerDialect::Of(syn[0]), Profile::Standard))));
    b.Open(t0);
    Carry(b, a, t0);
    Carry(a, b, t0);
    ASSERT_EQ(a.State(), SocketState::Established);
    ASSERT_EQ(b.State(), SocketState::Established);
    constexpr std::uint32_t kTotal = 400 * 1000;
    std::uint32_t written = 0, received = 0, n = 0;
    Time t = t0;
    std::vector<wire::TcpPacket> pending;  // a's segments on their way
    // After an input that sent data: within both windows.
    // RFC 6675 5 step 4.3 and RFC 6582 3.2 step 2 send the first retransmission of a fast
    // recovery whatever the window holds: that one send is not bound.
    auto sent_by_a = [&, recovering = false]() mutable {
      const bool entered = a->Std.FastRecovery && !recovering;
      recovering = a->Std.FastRecovery;
      if (entered) {
        for (auto& s : a.Sent()) pending.push_back(std::move(s));
        return;
      }
      bool data = false;
      for (auto& s : a.Sent()) {
        data = data || !s.Payload.empty();
        pending.push_back(std::move(s));
      }
      if (!data) return;
      EXPECT_LE(tcp::InFlightEstimate(*a), a->Std.Rule->Cwnd());
      EXPECT_LE(a->InFlightBytes(), a->SndWnd);
    };
    for (int step = 0; step < 20000 && received < kTotal; ++step) {
      if (written < kTotal && a->FreeSendRoom() > 0) {
        const std::uint32_t w = std::min(kTotal - written, a->FreeSendRoom());
        a.Write(w, t);
        written += w;
        sent_by_a();
      }
      t += 5ms;
      for (const auto& s : std::exchange(pending, {})) {
        if (!s.Payload.empty() && ++n % 13 == 0) continue;  // lost
        b.Arrive(s, t);
      }
      received += static_cast<std::uint32_t>(b.Read(1 << 20).size());
      for (const auto& s : b.Sent()) {
        a.Arrive(s, t);
        sent_by_a();
      }
      if (const auto d = a.M().NextDeadline(); d && *d <= t) {
        a.Tick(t);
        sent_by_a();
      }
    }
    EXPECT_EQ(received, kTotal);
  }
}

// RFC 6675 6: a retransmission during a recovery re-arms the timeout. Through a full queue the
// round trip is about the timeout, and a timer left running from the last acknowledgement that
// moved would fire before the first retransmission could be answered: a second reduction (for
// CUBIC 0.7 x 0.7) and the whole window again, in a loss episode that needs one.
TEST(StandardRecovery, ARetransmissionReArmsTheTimeoutSoTheEpisodeReducesOnce) {
  for (CongestionControl cc : {CongestionControl::Reno, CongestionControl::Cubic}) {
    SCOPED_TRACE(static_cast<int>(cc));
    Endpoint e = Client(KernelSyn(true, true, false), cc);
    const auto at = [](std::uint32_t i) { return 1000 + i * kMss; };
    e.Write(20 * kMss, t0);
    e.Sent();
    const Time moved = t0 + 100ms;
    e.Arrive(Ack(at(1)), moved);
    e.Sent();
    ASSERT_GE(e->InFlightBytes(), 4 * kMss);
    const Time timeout = moved + e->Std.Rto.Rto();
    // Three segments above the first one reported held, just before the timeout.
    const Time seen = timeout - 10ms;
    for (std::uint32_t n = 3; n <= 5; ++n) e.Arrive(Ack(at(1), {{at(2), at(n)}}), seen);
    auto sent = e.Sent();
    EXPECT_TRUE(std::any_of(sent.begin(), sent.end(),
                            [&](const auto& s) { return s.Header.SeqNum == at(1); }));
    ASSERT_TRUE(e->RecoveryPoint);
    const std::uint32_t cwnd = e->Std.Rule->Cwnd();
    const std::uint32_t retransmits = e->Std.Retransmits;
    EXPECT_EQ(e->Std.RtoAt, seen + e->Std.Rto.Rto());
    e.Tick(timeout + 1ms);
    EXPECT_TRUE(e.Sent().empty());
    EXPECT_EQ(e->Std.Rule->Cwnd(), cwnd);
    EXPECT_EQ(e->Std.Retransmits, retransmits);
    // The retransmission answered a round trip later: one reduction for the episode.
    e.Arrive(Ack(e->HighestSent().Raw()), seen + 100ms);
    EXPECT_FALSE(e->RecoveryPoint);
    EXPECT_EQ(e->Std.Rule->Cwnd(), cwnd);
  }
}

// RFC 5681 3.2 and RFC 9438 4.6: one reduction per loss episode. A segment sent during a
// recovery, after its recovery point, is found lost and sent again before the recovery ends;
// the acknowledgements that report what lies above it while its retransmission travels start
// no second episode (no second halving, no third copy of it).
TEST(StandardRecovery, ASegmentRepairedInTheEpisodeStartsNoNewOne) {
  for (CongestionControl cc : {CongestionControl::Reno, CongestionControl::Cubic}) {
    SCOPED_TRACE(static_cast<int>(cc));
    Endpoint e = Client(KernelSyn(true, true, false), cc);
    e.Write(60 * kMss, t0);
    Time t = GrowFlight(e, 14);
    const tcp::Seq s0 = e->SndUna;
    const tcp::Seq s1 = s0 + kMss;
    // Everything but s0 held: a recovery up to what was sent by then.
    t += 1ms;
    e.Arrive(Ack(s0.Raw(), {{s1.Raw(), e->SndNxt.Raw()}}), t);
    ASSERT_TRUE(e->RecoveryPoint);
    const tcp::Seq point = *e->RecoveryPoint;
    const std::uint32_t ssthresh = e->Std.Rule->Ssthresh();
    e.Sent();
    ASSERT_GE(e->SndNxt, point + 5 * kMss) << "new data sent in the recovery";
    // The first segment after the point is lost, four above it held: it goes again.
    t += 1ms;
    e.Arrive(
        Ack(s0.Raw(), {{(point + kMss).Raw(), (point + 5 * kMss).Raw()}, {s1.Raw(), point.Raw()}}),
        t);
    auto resent = [&] {
      int n = 0;
      for (const auto& s : e.Sent()) n += s.Header.SeqNum == point.Raw() && !s.Payload.empty();
      return n;
    };
    EXPECT_EQ(resent(), 1);
    // s0's retransmission arrives: the episode is over, the repaired segment still on its way.
    for (std::uint32_t held = 5; held <= 9; ++held) {
      t += 1ms;
      e.Arrive(Ack(point.Raw(), {{(point + kMss).Raw(), (point + held * kMss).Raw()}}), t);
      EXPECT_FALSE(e->RecoveryPoint) << held;
      EXPECT_EQ(resent(), 0) << held;
      EXPECT_EQ(e->Std.Rule->Ssthresh(), ssthresh) << held;
    }
    // Segments sent well after that retransmission arrive without it: it was lost too
    // (RFC 8985 6.2), which is a new episode, and it goes again.
    e.Sent();
    t += 50ms;
    e.Arrive(Ack(point.Raw(), {{(point + kMss).Raw(), e->SndNxt.Raw()}}), t);
    ASSERT_TRUE(e->RecoveryPoint);
    EXPECT_GT(*e->RecoveryPoint, point);
    EXPECT_EQ(resent(), 1);
  }
}

// The standard profile's send ring is as large as its receive window, so what is in flight can
// fill a path longer than the classic ring's 256 KiB; like the receive ring it takes storage
// only once written to.
TEST(StandardSendRing, HoldsAMebibyteInFlightAndTakesStorageOnlyWhenWritten) {
  Endpoint e = Client(KernelSyn(), CongestionControl::None);
  EXPECT_EQ(e->SendBuffer.Len(), tcp::kStandardSendBuffer);
  EXPECT_EQ(e->FreeSendRoom(), tcp::kStandardSendBuffer);
  EXPECT_FALSE(e->SendBuffer.Allocated());
  e.Write(tcp::kStandardSendBuffer + 1000, t0);
  EXPECT_EQ(e->SendBufferUsed(), tcp::kStandardSendBuffer);
  // The peer's window, scaled by 2^7, takes it all.
  e.Arrive(Ack(1000), t0 + 1ms);
  e.Sent();
  EXPECT_EQ(e->InFlightBytes(), tcp::kStandardSendBuffer);
}

// RFC 7323 5.3 (PAWS): a segment whose timestamp is older than the peer's latest (modulo 2^32)
// is an old duplicate, answered with an acknowledgement and dropped, unless the latest one has
// been kept for kPawsIdle (RFC 7323 5.5); a segment without a timestamp is taken.
TEST(Paws, AnOldDuplicateByItsTimestampIsAnsweredAndDropped) {
  struct Case {
    const char* name;
    std::uint32_t recent;                // the peer's latest timestamp, taken at t0
    std::optional<std::uint32_t> tsval;  // of the next segment's
    util::Clock::duration later;
    bool taken;
  };
  const Case cases[] = {
      {"newer", 1000, 1001, 1s, true},
      {"the same", 1000, 1000, 1s, true},
      {"older", 1000, 999, 1s, false},
      {"older across the wrap is newer", 0xFFFFFFF0, 5, 1s, true},
      {"newer across the wrap is older", 5, 0xFFFFFFF0, 1s, false},
      {"older, the latest kept for under 24 days", 1000, 999, std::chrono::hours(24 * 24 - 1),
       false},
      {"older, the latest kept for 24 days", 1000, 999, std::chrono::hours(24 * 24), true},
      {"without a timestamp", 1000, std::nullopt, 1s, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TcpOptions syn_ack = KernelSyn();
    syn_ack.Ts->Value = c.recent;
    Endpoint e = Client(syn_ack);
    TcpOptions ts;
    ts.Ts = wire::Timestamps{c.recent, 0};
    e.Arrive(WithOptions(Data(5000, 1000, 1), ts), t0);
    ASSERT_EQ(e->Std.TsRecent, c.recent);
    e.Sent();
    TcpOptions next;
    if (c.tsval) next.Ts = wire::Timestamps{*c.tsval, 0};
    e.Arrive(WithOptions(Data(5001, 1000, 10), next), t0 + c.later);
    const auto answer = e.Sent();
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(answer[0].Header.AckNum, c.taken ? 5011u : 5001u);
    EXPECT_EQ(e->RcvNxt.Raw(), c.taken ? 5011u : 5001u);
    EXPECT_EQ(e->Std.TsRecent, c.taken ? c.tsval.value_or(c.recent) : c.recent);
    EXPECT_EQ(OptionsOf(answer[0]).Ts->Echo, e->Std.TsRecent);
  }
  // A reset is taken whatever its timestamp (RFC 7323 5.2).
  Endpoint e = Client(KernelSyn());
  TcpOptions old;
  old.Ts = wire::Timestamps{50, 0};
  e.Arrive(WithOptions(Seg(wire::kRst | wire::kAck, 5000, 1000), old), t0);
  EXPECT_EQ(e.State(), SocketState::Closed);
}

}  // namespace
}  // namespace machinetest
