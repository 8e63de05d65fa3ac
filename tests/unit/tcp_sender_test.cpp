// Sending side: segment cuts within the windows, congestion control, zero-window probes, the
// acknowledgement path and the retransmission timer.
#include "tcp/receiver.hpp"
#include "tcp/sender.hpp"
#include "tcp_machine_fixture.hpp"

namespace machinetest {
namespace {

using std::chrono::nanoseconds;
using tcp::CongestionControl;
using tcp::NextDeadline;

constexpr std::uint32_t kFirst = 1000;  // our first data byte
constexpr std::uint32_t kPeer = 5000;   // the peer's next byte

Endpoint Sender(std::uint16_t peer_window = 65535, bool tahoe = false) {
  Endpoint e = Make(SocketState::Established, kFirst, kPeer);
  e.Arrive(Seg(wire::kAck, kPeer, kFirst, peer_window), t0);
  if (tahoe) e.Tahoe();
  return e;
}

// Checks that the segments carry the stream contiguously from `seq`; returns their sizes.
std::vector<std::size_t> StreamFrom(std::uint32_t seq, const std::vector<wire::TcpPacket>& segs) {
  for (const auto& p : segs) {
    EXPECT_EQ(p.Header.SeqNum, seq);
    EXPECT_EQ(p.Header.Flags, wire::kAck);
    EXPECT_EQ(p.Header.AckNum, kPeer);
    EXPECT_EQ(std::vector<std::uint8_t>(p.Payload.begin(), p.Payload.end()),
              PatternBytes(seq, static_cast<std::uint32_t>(p.Payload.size())))
        << "segment at " << seq;
    seq += static_cast<std::uint32_t>(p.Payload.size());
  }
  return Sizes(segs);
}

using SizeList = std::vector<std::size_t>;

TEST(TcpSender, WriteIsCutIntoSegmentsWithinTheWindows) {
  struct Case {
    const char* name;
    bool tahoe;
    std::uint16_t peer_window;
    std::uint32_t written;
    SizeList want;
  };
  // Cwnd is the initial 4080 throughout; a pass started with less of it left is in
  // TahoeCongestionWindowBoundsEverySegment.
  const Case cases[] = {
      {"5000 bytes, open window", false, 65535, 5000, {1360, 1360, 1360, 920}},
      {"peer window 2000", false, 2000, 5000, {1360, 640}},
      {"short write", false, 65535, 1, {1}},
      {"tahoe: Cwnd bounds the whole pass", true, 65535, 10000, {1360, 1360, 1360}},
      {"tahoe with the peer window below Cwnd", true, 2000, 5000, {1360, 640}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Endpoint e = Sender(k.peer_window, k.tahoe);
    e.Write(k.written, t0);
    EXPECT_EQ(StreamFrom(kFirst, e.Sent()), k.want);
    ASSERT_EQ(e->SentSegments.size(), k.want.size());
    EXPECT_EQ(e->SentSegments.front().StartSeq, Seq(kFirst));
    EXPECT_EQ(e->SentSegments.front().SentTimestamp, t0);
    // The first transmission arms the retransmission timer: 1.3 s without a sample.
    EXPECT_EQ(NextDeadline(*e), t0 + 1300ms);
  }
}

TEST(TcpSender, TahoeCongestionWindowBoundsEverySegment) {
  Endpoint e = Sender(65535, true);
  e.Write(4080, t0);  // Cwnd 4080 is in flight
  EXPECT_EQ(StreamFrom(kFirst, e.Sent()), (SizeList{1360, 1360, 1360}));
  e.Write(4000, t0);
  EXPECT_TRUE(e.Sent().empty());
  // 1000 acknowledged (too few to grow Cwnd): 1000 bytes of Cwnd are free, and no more goes.
  e.Arrive(Seg(wire::kAck, kPeer, kFirst + 1000), t0 + 10ms);
  EXPECT_EQ(e->Cc.Cwnd(), 4080);
  EXPECT_EQ(StreamFrom(kFirst + 4080, e.Sent()), (SizeList{1000}));
  // The rest of the window acknowledged: Cwnd doubles to 8160 with 1000 in flight, room for
  // the 3000 bytes still waiting and 4160 more.
  e.Arrive(Seg(wire::kAck, kPeer, kFirst + 4080), t0 + 20ms);
  EXPECT_EQ(e->Cc.Cwnd(), 8160);
  EXPECT_EQ(StreamFrom(kFirst + 5080, e.Sent()), (SizeList{1360, 1360, 280}));
  e.Write(10000, t0 + 20ms);
  // The 80 bytes left of Cwnd would be a small segment behind data in flight: they wait.
  EXPECT_EQ(StreamFrom(kFirst + 8080, e.Sent()), (SizeList{1360, 1360, 1360}));
  EXPECT_EQ(e->InFlightBytes(), 8080u);
}

TEST(TcpSender, PeerWindowSmallerThanTheFlightSendsNothing) {
  Endpoint e = Sender();
  e.Write(3000, t0);
  e.Sent();
  e.Arrive(Seg(wire::kAck, kPeer, kFirst, 2000), t0 + 1ms);  // its buffer filled up meanwhile
  e.Write(5000, t0 + 2ms);
  EXPECT_TRUE(e.Sent().empty());
  // 1360 acknowledged with a window of 4000: room for 4000 - 1640 = 2360.
  e.Arrive(Seg(wire::kAck, kPeer, kFirst + 1360, 4000), t0 + 3ms);
  EXPECT_EQ(StreamFrom(kFirst + 3000, e.Sent()), (SizeList{1360, 1000}));
}

TEST(TcpSender, StalledByASmallWindowResumesWhenAnAckReopensIt) {
  Endpoint e = Sender(2000);
  e.Write(3000, t0);
  EXPECT_EQ(StreamFrom(kFirst, e.Sent()), (SizeList{1360, 640}));
  e.Arrive(Seg(wire::kAck, kPeer, kFirst + 2000, 65535), t0 + 10ms);
  EXPECT_EQ(StreamFrom(kFirst + 2000, e.Sent()), (SizeList{1000}));
  // With 1000 bytes still in flight a write sends whole segments; the tail goes with the next
  // acknowledgement.
  e.Write(4000, t0 + 20ms);
  EXPECT_EQ(StreamFrom(kFirst + 3000, e.Sent()), (SizeList{1360, 1360}));
  e.Arrive(Seg(wire::kAck, kPeer, kFirst + 3000, 65535), t0 + 30ms);
  EXPECT_EQ(StreamFrom(kFirst + 5720, e.Sent()), (SizeList{1280}));
}

TEST(TcpSender, LargerWindowWithTheSameAckSendsTheRest) {
  Endpoint e = Sender(100);
  e.Write(300, t0);
  EXPECT_EQ(StreamFrom(kFirst, e.Sent()), (SizeList{100}));
  e.Arrive(Seg(wire::kAck, kPeer, kFirst, 100), t0 + 1ms);  // same window: nothing new
  EXPECT_TRUE(e.Sent().empty());
  e.Arrive(Seg(wire::kAck, kPeer, kFirst, 65535), t0 + 2ms);
  EXPECT_EQ(StreamFrom(kFirst + 100, e.Sent()), (SizeList{200}));
}

TEST(TcpSender, ZeroWindowIsProbedOnceASecondWithTheSameByte) {
  struct Case {
    const char* name;
    std::uint32_t reopen_ack;  // the peer took the probe byte, or not
  };
  for (const Case& k : {Case{"probe byte taken", kFirst + 1}, Case{"probe byte dropped", kFirst}}) {
    SCOPED_TRACE(k.name);
    Endpoint e = Sender(0);
    e.Write(10, t0);
    const std::vector<Wire> probe{{wire::kAck, kFirst, kPeer, 1}};
    auto first = e.Sent();
    EXPECT_EQ(WiresOf(first), probe);
    EXPECT_EQ(StreamFrom(kFirst, first), (SizeList{1}));
    EXPECT_TRUE(e->SentSegments.empty());  // a probe is not data in flight
    EXPECT_EQ(NextDeadline(*e), t0 + 1s);
    e.Write(5, t0 + 500ms);  // no extra probe
    EXPECT_TRUE(e.Sent().empty());
    e.Tick(t0 + 999ms);
    EXPECT_TRUE(e.Sent().empty());
    for (auto at : {1s, 2s}) {
      e.Tick(t0 + at);
      EXPECT_EQ(e.SentWires(), probe);
      EXPECT_EQ(NextDeadline(*e), t0 + at + 1s);
    }
    e.Arrive(Seg(wire::kAck, kPeer, k.reopen_ack, 1000), t0 + 2500ms);
    EXPECT_EQ(StreamFrom(k.reopen_ack, e.Sent()), (SizeList{kFirst + 15 - k.reopen_ack}));
  }
}

TEST(TcpSender, ExpiriesResendTheOldestSegmentAtR3R6RAndGiveUpAt10R) {
  Endpoint e = Sender();
  e.Write(3000, t0);
  EXPECT_EQ(StreamFrom(kFirst, e.Sent()), (SizeList{1360, 1360, 280}));
  e.Write(100, t0 + 1s);  // data in flight: the deadline stays
  e.Sent();
  EXPECT_EQ(NextDeadline(*e), t0 + 1300ms);
  e.Tick(t0 + 1300ms - 1ns);
  EXPECT_TRUE(e.Sent().empty());
  const std::vector<Wire> oldest{{wire::kAck, kFirst, kPeer, 1360}};
  for (auto at : {1300ms, 3900ms, 7800ms}) {
    SCOPED_TRACE(at.count());
    e.Tick(t0 + at);
    auto resent = e.Sent();
    EXPECT_EQ(WiresOf(resent), oldest);
    StreamFrom(kFirst, resent);
  }
  EXPECT_EQ(NextDeadline(*e), t0 + 13s);
  EXPECT_TRUE(e.Texts().empty());
  e.Tick(t0 + 13s);
  EXPECT_TRUE(e.Sent().empty());
  EXPECT_EQ(e.Texts(),
            std::vector<std::string>{"MAX RETRANSMISSION COUNT REACHED, STOPPING SENDER\n"});
  EXPECT_EQ(e.State(), SocketState::Closed);
  EXPECT_TRUE(e.Woken());
  EXPECT_EQ(NextDeadline(*e), std::nullopt);
}

TEST(TcpSender, ResendLeavesOutBytesAlreadyAcknowledged) {
  Endpoint e = Sender();
  e.Write(1360, t0);
  e.Sent();
  e.Arrive(Seg(wire::kAck, kPeer, kFirst + 700), t0 + 1s);  // inside the segment
  e.Tick(t0 + 2300ms);
  EXPECT_EQ(StreamFrom(kFirst + 700, e.Sent()), (SizeList{660}));
}

// `segments` of 1360 bytes from kFirst in flight since t0; congestion control "tahoe" is
// switched on after they went, so that the flight can be larger than the first window.
Endpoint TahoeWithFlight(int segments) {
  Endpoint e = Sender();
  e.Write(1360 * segments, t0);
  EXPECT_EQ(e.Sent().size(), static_cast<std::size_t>(segments));
  e.Tahoe();
  return e;
}

TEST(TcpSender, TahoeExpiryRestartsFromOneSegment) {
  // Ssthresh becomes half the flight, at least two segments; Cwnd one segment; only the oldest
  // segment goes again.
  struct Case {
    int segments;
    std::uint16_t ssthresh;
  };
  for (const Case& k : {Case{1, 2720}, Case{3, 2720}, Case{20, 13600}, Case{48, 32640}}) {
    SCOPED_TRACE(k.segments);
    Endpoint e = TahoeWithFlight(k.segments);
    e.Tick(t0 + 1300ms);
    EXPECT_EQ(e->Cc.Ssthresh(), k.ssthresh);
    EXPECT_EQ(e->Cc.Cwnd(), 1360);
    EXPECT_EQ(StreamFrom(kFirst, e.Sent()), (SizeList{1360}));
    EXPECT_EQ(e->RecoveryPoint, Seq(kFirst + 1360u * k.segments));
  }
}

TEST(TcpSender, TahoeSlowStartResendsFromTheOldestByteAfterATimeout) {
  Endpoint e = TahoeWithFlight(6);  // 1000 .. 9160
  e.Tick(t0 + 1300ms);
  EXPECT_EQ(StreamFrom(kFirst, e.Sent()), (SizeList{1360}));
  EXPECT_EQ(e->Cc.Ssthresh(), 4080);
  // Its acknowledgement doubles Cwnd: the next two segments go again.
  e.Arrive(Seg(wire::kAck, kPeer, kFirst + 1360), t0 + 1340ms);
  EXPECT_EQ(e->Cc.Cwnd(), 2720);
  EXPECT_EQ(StreamFrom(kFirst + 1360, e.Sent()), (SizeList{1360, 1360}));
  // The peer held the segments after them: the acknowledgement jumps past what was resent, to
  // the end of the flight, and ends the recovery. Cwnd 5440 (doubled, since 2720 < Ssthresh).
  e.Write(10000, t0 + 1350ms);
  EXPECT_TRUE(e.Sent().empty());
  e.Arrive(Seg(wire::kAck, kPeer, kFirst + 8160), t0 + 1380ms);
  EXPECT_EQ(e->RecoveryPoint, std::nullopt);
  EXPECT_EQ(e->Cc.Cwnd(), 5440);
  EXPECT_EQ(StreamFrom(kFirst + 8160, e.Sent()), (SizeList{1360, 1360, 1360, 1360}));
  // Above Ssthresh the window grows by one segment per window acknowledged.
  e.Arrive(Seg(wire::kAck, kPeer, kFirst + 8160 + 5440), t0 + 1420ms);
  EXPECT_EQ(e->Cc.Cwnd(), 6800);
}

TEST(TcpSender, TahoeGivesUpAfterThreeExpiriesInARowAsWithout) {
  Endpoint e = TahoeWithFlight(4);
  for (auto at : {1300ms, 3900ms, 7800ms}) {
    SCOPED_TRACE(at.count());
    e.Tick(t0 + at);
    EXPECT_EQ(StreamFrom(kFirst, e.Sent()), (SizeList{1360}));
    EXPECT_EQ(e->Cc.Ssthresh(), 2720);  // the flight before the first expiry still counts
  }
  e.Tick(t0 + 13s);
  EXPECT_EQ(e.Texts(),
            std::vector<std::string>{"MAX RETRANSMISSION COUNT REACHED, STOPPING SENDER\n"});
  EXPECT_EQ(e.State(), SocketState::Closed);
}

TEST(TcpSender, PartialAcknowledgementsAfterATimeoutResendTheNextHole) {
  // Five segments 1 .. 5 in flight, 1, 3 and 5 lost (the peer holds 2 and 4). One timeout,
  // then every acknowledgement short of the flight's end resends the segment it points at.
  Endpoint e = Sender();
  e.Write(1360 * 5, t0);
  e.Sent();
  e.Tick(t0 + 1300ms);
  EXPECT_EQ(e.SentWires(), (std::vector<Wire>{{wire::kAck, kFirst, kPeer, 1360}}));
  struct Step {
    std::uint32_t ack;
    std::vector<Wire> resent;
  };
  const Step steps[] = {
      {kFirst + 2720, {{wire::kAck, kFirst + 2720, kPeer, 1360}}},
      {kFirst + 5440, {{wire::kAck, kFirst + 5440, kPeer, 1360}}},
      {kFirst + 6800, {}},  // all acknowledged: the recovery is over
  };
  Time now = t0 + 1300ms;
  for (const Step& k : steps) {
    SCOPED_TRACE(k.ack);
    now += 40ms;
    e.Arrive(Seg(wire::kAck, kPeer, k.ack), now);
    EXPECT_EQ(e.SentWires(), k.resent);
  }
  EXPECT_EQ(e->RecoveryPoint, std::nullopt);
  EXPECT_EQ(e->RetransmissionCount, 1);
  // Later acknowledgements of new data resend nothing.
  e.Write(2720, now);
  EXPECT_EQ(Sizes(e.Sent()), (SizeList{1360, 1360}));
  e.Arrive(Seg(wire::kAck, kPeer, kFirst + 8160), now + 40ms);
  EXPECT_TRUE(e.Sent().empty());
}

TEST(TcpRto, TimeoutIsClampedThenMultiplied) {
  using tcp::RttEstimator;
  EXPECT_EQ(RttEstimator::Timeout(1s, 1), 1300ms);
  EXPECT_EQ(RttEstimator::Timeout(50ms, 1), 100ms);
  EXPECT_EQ(RttEstimator::Timeout(10s, 1), 5s);
  EXPECT_EQ(RttEstimator::Timeout(10s, 4), 20s);
  EXPECT_EQ(RttEstimator::Timeout(1ms, 3), 300ms);
  EXPECT_EQ(RttEstimator::Timeout(nanoseconds(100000001), 1), nanoseconds(130000001));
}

TEST(TcpRto, SmoothedRoundTrip) {
  using tcp::RttEstimator;
  EXPECT_EQ(RttEstimator::Smoothed(1s, 20ms), 20ms);  // the first sample is taken as it is
  EXPECT_EQ(RttEstimator::Smoothed(20ms, 40ms), 22ms);
  EXPECT_EQ(RttEstimator::Smoothed(nanoseconds(7977), nanoseconds(1000000007)),
            nanoseconds(100007179));
}

// --- the acknowledgement path ---------------------------------------------------------------

// `count` segments of 1360 bytes from sequence number 1 in flight since t0.
Endpoint InFlight(int count, bool tahoe) {
  Endpoint e = Make(SocketState::Established, 1, kPeer);
  if (tahoe) e.Tahoe();
  e.Write(1360 * count, t0);
  EXPECT_EQ(e.Sent().size(), static_cast<std::size_t>(count));
  return e;
}

wire::TcpPacket AckOf(std::uint32_t ack, std::uint16_t window = 65535) {
  return Seg(wire::kAck, kPeer, ack, window);
}

TEST(TcpAckPath, TahoeSlowStartDoublesOncePerWindow) {
  Endpoint e = InFlight(3, true);
  for (std::uint32_t k : {1361u, 2721u, 4081u}) e.Arrive(AckOf(k), t0 + 10ms);
  EXPECT_EQ(e->Cc.Cwnd(), 8160);
  EXPECT_EQ(e->Cc.BytesAcknowledged(), 0);
  EXPECT_TRUE(e->SentSegments.empty());
  EXPECT_TRUE(e.Sent().empty());  // acknowledgements are never answered
  e.Write(8160, t0 + 10ms);
  EXPECT_EQ(e.Sent().size(), 6u);
  // Five of the six segments acknowledged leave Cwnd as it is; the sixth doubles it.
  for (std::uint32_t i = 1; i <= 5; ++i) e.Arrive(AckOf(4081 + 1360 * i), t0 + 20ms);
  EXPECT_EQ(e->Cc.Cwnd(), 8160);
  EXPECT_EQ(e->Cc.BytesAcknowledged(), 6800);
  e.Arrive(AckOf(4081 + 8160), t0 + 20ms);
  EXPECT_EQ(e->Cc.Cwnd(), 16320);
  EXPECT_EQ(e->Cc.BytesAcknowledged(), 0);
}

TEST(TcpAckPath, TahoeWindowGrowthSaturates) {
  // One segment at a time, each acknowledged: Cwnd doubles up to Ssthresh (40800), then grows
  // by a segment per window, and stops at 65535 instead of wrapping.
  Endpoint e = InFlight(1, true);
  std::vector<std::uint16_t> seen = {e->Cc.Cwnd()};
  std::uint32_t acked = 1;
  for (int i = 0; i < 160; ++i) {
    acked += 1360;
    e.Arrive(AckOf(acked), t0 + 10ms);
    if (e->Cc.Cwnd() != seen.back()) seen.push_back(e->Cc.Cwnd());
    e.Write(1360, t0 + 10ms);
    ASSERT_EQ(e.Sent().size(), 1u);
  }
  EXPECT_EQ(seen, (std::vector<std::uint16_t>{4080, 8160, 16320, 32640, 65280, 65535}));
}

TEST(TcpAckPath, ThirdDuplicateAckFastRetransmitsOnceUnderTahoe) {
  for (bool tahoe : {true, false}) {
    SCOPED_TRACE(tahoe ? "tahoe" : "no congestion control");
    Endpoint e = InFlight(2, tahoe);
    // A different window is not a duplicate; it is the window the next ones must match.
    for (int i = 0; i < 3; ++i) e.Arrive(AckOf(1, 60000), t0 + 1ms);
    EXPECT_TRUE(e.Sent().empty());
    e.Arrive(AckOf(1, 60000), t0 + 2ms);
    if (tahoe) {
      auto resent = e.Sent();
      ASSERT_EQ(resent.size(), 1u);
      EXPECT_EQ(resent[0].Header.SeqNum, 1u);
      EXPECT_EQ(resent[0].Payload.size(), 1360u);
      EXPECT_EQ(resent[0].Payload[0], Pattern(1));
      EXPECT_EQ(e->Cc.Ssthresh(), 2720);  // half the flight, at least two segments
      EXPECT_EQ(e->Cc.Cwnd(), 1360);
    } else {
      EXPECT_TRUE(e.Sent().empty());
      EXPECT_EQ(e->Cc.Ssthresh(), 40800);
    }
    // Later duplicates answer segments sent before the loss: they count, and resend nothing.
    for (int i = 0; i < 2; ++i) e.Arrive(AckOf(1, 60000), t0 + 3ms);
    EXPECT_TRUE(e.Sent().empty());
    EXPECT_EQ(e->Cc.DuplicateAcks(), tahoe ? 5 : 0);
    // A segment with data is not a duplicate (it is answered).
    e.Arrive(Data(kPeer, 1, 10, 60000), t0 + 4ms);
    EXPECT_EQ(e->Cc.DuplicateAcks(), tahoe ? 5 : 0);
    // Under "tahoe" the sender went back to resend from the oldest byte.
    EXPECT_EQ(e.SentWires(), (std::vector<Wire>{{wire::kAck, tahoe ? 1361u : 2721u, kPeer + 10}}));
  }
}

TEST(TcpAckPath, AcknowledgementDropsWholeSegmentsAndSamplesTheExactEnd) {
  Endpoint e = InFlight(3, false);
  e.Arrive(AckOf(700), t0 + 20ms);  // inside the first segment: no sample
  EXPECT_EQ(e->SndUna.Raw(), 700u);
  EXPECT_EQ(e->SentSegments.size(), 3u);
  EXPECT_EQ(e->Rtt.Srtt(), 1s);
  e.Arrive(AckOf(2721), t0 + 20ms);  // covers two segments, ends at the second
  EXPECT_EQ(e->SentSegments.size(), 1u);
  EXPECT_EQ(e->Rtt.Srtt(), 20ms);
  e.Arrive(AckOf(100), t0 + 30ms);  // an old acknowledgement moves nothing
  EXPECT_EQ(e->SndUna.Raw(), 2721u);
  EXPECT_EQ(e->Rtt.Srtt(), 20ms);

  // Later samples are smoothed: 0.9 * SRTT + 0.1 * sample.
  // Written while a segment is in flight: it leaves with that segment's acknowledgement.
  e.Write(100, t0 + 40ms);
  e.Arrive(AckOf(4081), t0 + 50ms);  // the third segment, 50 ms after it left: 23 ms
  e.Arrive(AckOf(4181), t0 + 80ms);  // the new one, 30 ms: 23.7 ms
  EXPECT_EQ(e->Rtt.Srtt(), nanoseconds(23700000));
}

// Karn's rule: an acknowledgement after a retransmission may answer either transmission, or
// have waited for the repaired gap; only segments sent after it are timed.
TEST(TcpAckPath, SegmentsSentBeforeARetransmissionGiveNoSample) {
  Endpoint e = InFlight(2, false);
  e.Tick(t0 + 1300ms);  // RTO with no sample yet: 1.3 s; the first segment goes again
  ASSERT_EQ(e.Sent().size(), 1u);
  e.Arrive(AckOf(1361), t0 + 1310ms);
  e.Arrive(AckOf(2721), t0 + 1320ms);
  EXPECT_EQ(e->Rtt.Srtt(), 1s);  // no sample from 1.31 s or 1.32 s "round trips"
  e.Write(100, t0 + 2s);
  e.Arrive(AckOf(2821), t0 + 2s + 15ms);
  EXPECT_EQ(e->Rtt.Srtt(), 15ms);
}

TEST(TcpAckPath, AcknowledgementOfUnsentDataIsIgnored) {
  Endpoint e = InFlight(1, false);
  e.Arrive(AckOf(1362), t0 + 1ms);  // one past what was sent and written
  EXPECT_EQ(e->SndUna.Raw(), 1u);
  EXPECT_EQ(e->SendBufferUsed(), 1360u);
  e.Arrive(AckOf(1361), t0 + 1ms);
  EXPECT_EQ(e->SndUna.Raw(), 1361u);
  EXPECT_TRUE(e->TimeToFin());
}

TEST(TcpAckPath, EverySegmentTakesItsWindowAndRestartsTheTimer) {
  Endpoint e = InFlight(1, false);
  e.Tick(t0 + 1300ms);
  e.Tick(t0 + 3900ms);  // two resends without an answer
  EXPECT_EQ(e->RetransmissionCount, 3);
  e.Arrive(AckOf(0, 1234), t0 + 5s);  // an old acknowledgement number
  EXPECT_EQ(e->SndWnd, 1234);
  EXPECT_EQ(e->RetransmissionCount, 1);
  EXPECT_EQ(NextDeadline(*e), t0 + 5s + 1300ms);
}

TEST(TcpSender, RingsHoldStorageOnlyWhileTheyHoldBytes) {
  Endpoint e = Make(SocketState::Established, 1000, 5000);
  EXPECT_FALSE(e->SendBuffer.Allocated());
  EXPECT_FALSE(e->ReceiveBuffer.Allocated());
  e.Write(100, t0);
  e.Sent();
  EXPECT_TRUE(e->SendBuffer.Allocated());  // until the peer has it all
  e.Arrive(Seg(wire::kAck, 5000, 1050), t0 + 1ms);
  EXPECT_TRUE(e->SendBuffer.Allocated());
  e.Arrive(Seg(wire::kAck, 5000, 1100), t0 + 2ms);
  EXPECT_FALSE(e->SendBuffer.Allocated());
  e.Arrive(Data(5000, 1100, 30), t0 + 3ms);
  EXPECT_TRUE(e->ReceiveBuffer.Allocated());  // until the application has read it all
  EXPECT_EQ(e.Read(10).size(), 10u);
  EXPECT_TRUE(e->ReceiveBuffer.Allocated());
  EXPECT_EQ(e.Read(100), PatternBytes(5010, 20));
  EXPECT_FALSE(e->ReceiveBuffer.Allocated());
}

}  // namespace
}  // namespace machinetest
