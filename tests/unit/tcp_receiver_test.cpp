#include <gtest/gtest.h>

#include <thread>

#include "tcp_test_util.hpp"

using namespace tcptest;
using namespace tcp::socket;

namespace {

struct Arrival {
  std::uint32_t seq;
  std::uint32_t len;
};

struct ReceiveCase {
  const char* name;
  std::uint32_t unread_before;  // bytes already waiting below AckN 1000 (shrinks the window)
  std::vector<Arrival> arrivals;
  std::vector<std::uint32_t> answers;  // acknowledgement numbers of the answers, in order
  std::uint32_t final_ack;
  std::uint16_t last_window;
  std::size_t held_after;
};

const ReceiveCase kReceiveCases[] = {
    {"in order", 0, {{1000, 100}}, {1100}, 1100, 65435, 0},
    {"entirely old", 0, {{900, 50}}, {1000}, 1000, 65535, 0},
    {"partial overlap", 0, {{950, 100}}, {1050}, 1050, 65485, 0},
    {"cut at the window's right edge (window 40)", 65495, {{1000, 100}}, {1040}, 1040, 0, 0},
    {"beyond the window", 65495, {{1040, 10}}, {1000}, 1000, 40, 0},
    {"zero window probe", 65535, {{1000, 1}}, {1000}, 1000, 0, 0},
    {"out of order, then the gap is filled",
     0,
     {{1200, 100}, {1100, 100}, {1000, 100}},
     {1000, 1000, 1300},
     1300,
     65235,
     0},
    {"duplicate early arrival is held twice and dropped as covered",
     0,
     {{1100, 100}, {1100, 100}, {1000, 100}},
     {1000, 1000, 1200},
     1200,
     65335,
     0},
    {"held segment already covered", 0, {{1050, 20}, {1000, 100}}, {1000, 1100}, 1100, 65435, 0},
    {"a gap remains", 0, {{1200, 100}, {1000, 100}}, {1000, 1100}, 1100, 65435, 1},
    {"merge stops at the window's right edge (window 150)",
     65385,
     {{1100, 200}, {1000, 100}},
     {1000, 1150},
     1150,
     0,
     0},
    {"no answer without data", 0, {{1000, 0}, {1200, 0}}, {}, 1000, 0, 0},
};

}  // namespace

TEST(TcpReceivePath, DataPlacementAndAnswers) {
  for (const ReceiveCase& k : kReceiveCases) {
    SCOPED_TRACE(k.name);
    Recorder rec;
    auto c = MakeEstablished(4999, 999, rec.Fn());  // AckN 1000
    c->LastByteRead = 999 - k.unread_before;
    for (const Arrival& a : k.arrivals) HandlePacket(*c, Arriving(a.seq, 5000, a.len));
    std::vector<std::uint32_t> answers;
    std::uint16_t window = 0;
    while (auto p = rec.Next(0ms)) {
      EXPECT_EQ(p->Header.SeqNum, 5000u);
      EXPECT_TRUE(p->Payload.empty());
      EXPECT_EQ(p->Header.Flags, packet::ACK);
      answers.push_back(p->Header.AckNum);
      window = p->Header.WindowSize;
    }
    EXPECT_EQ(answers, k.answers);
    if (!answers.empty()) {
      EXPECT_EQ(window, k.last_window);
    }
    EXPECT_EQ(c->AckN.load(), k.final_ack);
    EXPECT_EQ(c->EarlyArrivalQueue.size(), k.held_after);
    for (std::uint32_t s = 1000; s != k.final_ack; ++s) {
      ASSERT_EQ(c->ReceiveBuffer.Get(s, 1).Bytes()[0], Pattern(s)) << "ring byte " << s;
    }
  }
}

TEST(TcpReceivePath, ProbeAcceptedOnceTheApplicationHasRead) {
  Recorder rec;
  auto c = MakeEstablished(4999, 999, rec.Fn());
  c->LastByteRead = 999 - 65535;  // window 0
  HandlePacket(*c, Arriving(1000, 5000, 1));
  auto p = rec.Next(0ms);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Header.AckNum, 1000u);
  EXPECT_EQ(p->Header.WindowSize, 0);
  std::vector<std::uint8_t> sink(65535);
  EXPECT_EQ(Read(*c, sink), 65535u);
  p = rec.Next(0ms);  // the window update after the read
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Header.AckNum, 1000u);
  EXPECT_EQ(p->Header.WindowSize, 65535);
  HandlePacket(*c, Arriving(1000, 5000, 1));
  p = rec.Next(0ms);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Header.AckNum, 1001u);
  EXPECT_EQ(p->Header.WindowSize, 65534);
}

TEST(TcpReceivePath, HeldPayloadWithoutSharedStorageIsCopied) {
  Recorder rec;
  auto c = MakeEstablished(4999, 999, rec.Fn());
  {
    auto p = Arriving(1100, 5000, 100);
    auto bytes = std::vector<std::uint8_t>(p.Payload.begin(), p.Payload.end());
    p.Payload = bytes;
    p.Storage.reset();
    HandlePacket(*c, p);
    std::fill(bytes.begin(), bytes.end(), 0);  // the caller reuses its buffer
  }
  HandlePacket(*c, Arriving(1000, 5000, 100));
  EXPECT_EQ(c->AckN.load(), 1200u);
  for (std::uint32_t s = 1000; s < 1200; ++s)
    ASSERT_EQ(c->ReceiveBuffer.Get(s, 1).Bytes()[0], Pattern(s));
}

TEST(TcpReceivePath, ReaderIsWokenWhenDataArrives) {
  Recorder rec;
  auto c = MakeEstablished(4999, 999, rec.Fn());
  std::vector<std::uint8_t> got(50);
  std::size_t n = 0;
  std::thread reader([&] { n = Read(*c, got); });
  HandlePacket(*c, Arriving(1000, 5000, 50));
  reader.join();
  ASSERT_EQ(n, 50u);
  EXPECT_EQ(got, *PatternBytes(1000, 50));
}

namespace {

// A sender-side view: `count` segments of 1360 bytes from sequence 1 are in flight.
std::shared_ptr<VTCPConn> InFlight(const Recorder& rec, int count, bool tahoe,
                                   util::Clock::duration age = 0ms) {
  auto c = MakeEstablished(0, 999, rec.Fn());
  if (tahoe) c->SetCCAlgo("tahoe");
  Buffer(*c, *PatternBytes(1, 1360 * count));
  std::unique_lock<std::shared_mutex> lk(c->SendingFieldsMtx);
  for (int i = 0; i < count; ++i) {
    c->SentSegmentsMetadata.push_back({c->SeqN, c->SeqN + 1360, util::Clock::now() - age});
    c->SeqN += 1360;
  }
  return c;
}

struct Snapshot {
  std::uint32_t oldest;
  std::size_t segments;
  std::uint16_t cwnd, ssthresh, acked;
  int dups;
  std::chrono::nanoseconds srtt;
};
Snapshot Snap(VTCPConn& c) {
  std::shared_lock<std::shared_mutex> lk(c.SendingFieldsMtx);
  return {c.OldestUnackedByte, c.SentSegmentsMetadata.size(), c.Cwnd, c.Ssthresh,
          c.BytesAcknowledged, c.DuplicateAckCount,           c.SRTT};
}

}  // namespace

TEST(TcpReceivePath, TahoeSlowStartCounting) {
  Recorder rec;
  auto c = InFlight(rec, 4, true);
  for (std::uint32_t k : {1361u, 2721u, 4081u}) HandlePacket(*c, Arriving(1000, k, 0));
  auto s = Snap(*c);
  EXPECT_EQ(s.cwnd, 8160);
  EXPECT_EQ(s.acked, 61456);
  HandlePacket(*c, Arriving(1000, 5441, 0));
  s = Snap(*c);
  EXPECT_EQ(s.cwnd, 16320);
  EXPECT_EQ(s.acked, 46496);
  EXPECT_EQ(s.oldest, 5441u);
  EXPECT_EQ(s.segments, 0u);
  EXPECT_EQ(rec.Pending(), 0u);  // acknowledgements without data are never answered
}

TEST(TcpReceivePath, TahoeWindowGrowthSaturates) {
  Recorder rec;
  auto c = InFlight(rec, 2, true);
  {
    std::unique_lock<std::shared_mutex> lk(c->SendingFieldsMtx);
    c->Cwnd = 65000;
    c->Ssthresh = 2000;
  }
  HandlePacket(*c, Arriving(1000, 2721, 0));
  EXPECT_GE(Snap(*c).cwnd, 65000);
}

TEST(TcpReceivePath, ThirdDuplicateAckFastRetransmitsOnce) {
  for (bool tahoe : {true, false}) {
    SCOPED_TRACE(tahoe ? "tahoe" : "no congestion control");
    Recorder rec;
    auto c = InFlight(rec, 2, tahoe);
    // A different window is not a duplicate; it becomes the window the next ones must match.
    HandlePacket(*c, Arriving(1000, 1, 0, 60000));
    for (int i = 0; i < 2; ++i) HandlePacket(*c, Arriving(1000, 1, 0, 60000));
    EXPECT_EQ(rec.Pending(), 0u);
    HandlePacket(*c, Arriving(1000, 1, 0, 60000));
    if (tahoe) {
      auto p = rec.Next(0ms);
      ASSERT_TRUE(p);
      EXPECT_EQ(p->Header.SeqNum, 1u);
      ASSERT_EQ(p->Payload.size(), 1360u);
      EXPECT_EQ(p->Payload[0], Pattern(1));
      EXPECT_EQ(Snap(*c).ssthresh, 20400);
    } else {
      EXPECT_EQ(Snap(*c).ssthresh, 40800);
    }
    HandlePacket(*c, Arriving(1000, 1, 0, 60000));
    HandlePacket(*c, Arriving(1000, 1, 0, 60000));
    EXPECT_EQ(rec.Pending(), 0u);
    EXPECT_EQ(Snap(*c).dups, tahoe ? 5 : 0);
    // Segments with data, FIN or SYN are not duplicates.
    HandlePacket(*c, Arriving(1000, 1, 0, 60000, packet::SYN));
    EXPECT_EQ(Snap(*c).dups, tahoe ? 5 : 0);
  }
}

TEST(TcpReceivePath, AcknowledgementDropsWholeSegmentsAndSamplesExactEnds) {
  Recorder rec;
  auto c = InFlight(rec, 3, false, 20ms);
  HandlePacket(*c, Arriving(1000, 700, 0));  // inside the first segment
  auto s = Snap(*c);
  EXPECT_EQ(s.oldest, 700u);
  EXPECT_EQ(s.segments, 3u);
  EXPECT_EQ(s.srtt, std::chrono::seconds(1));
  HandlePacket(*c, Arriving(1000, 2721, 0));  // covers two segments, ends at the second
  s = Snap(*c);
  EXPECT_EQ(s.segments, 1u);
  EXPECT_GE(s.srtt, 20ms);
  EXPECT_LT(s.srtt, 200ms);
  HandlePacket(*c, Arriving(1000, 100, 0));  // old acknowledgement: nothing moves
  EXPECT_EQ(Snap(*c).oldest, 2721u);
}

TEST(TcpReceivePath, AcknowledgementOfUnsentDataIsIgnored) {
  Recorder rec;
  auto c = InFlight(rec, 1, false);
  HandlePacket(*c, Arriving(1000, 1362, 0));  // SeqN is 1361; one probe byte past it is allowed
  EXPECT_EQ(Snap(*c).oldest, 1u);
  EXPECT_EQ(c->SendBufferUsed(), 1360u);
  HandlePacket(*c, Arriving(1000, 1361, 0));
  EXPECT_EQ(Snap(*c).oldest, 1361u);
}

TEST(TcpReceivePath, RoundTripSmoothing) {
  using std::chrono::nanoseconds;
  EXPECT_EQ(SmoothedRTT(std::chrono::seconds(1), 20ms), 20ms);
  EXPECT_EQ(SmoothedRTT(20ms, 40ms), 22ms);
  EXPECT_EQ(SmoothedRTT(nanoseconds(7977), nanoseconds(1000000007)), nanoseconds(100007179));

  Recorder rec;
  auto c = InFlight(rec, 1, false, 20ms);
  HandlePacket(*c, Arriving(1000, 1361, 0));
  const auto first = Snap(*c).srtt;
  EXPECT_GE(first, 20ms);
  EXPECT_LT(first, 30ms);
  {
    std::unique_lock<std::shared_mutex> lk(c->SendingFieldsMtx);
    c->SentSegmentsMetadata.push_back({1361, 1400, util::Clock::now() - 40ms});
    c->SeqN = 1400;
    c->LastByteWritten = 1399;
  }
  HandlePacket(*c, Arriving(1000, 1400, 0));
  const auto second = Snap(*c).srtt;
  EXPECT_GE(second, 22ms);
  EXPECT_LT(second, first + 10ms);
}

TEST(TcpReceivePath, EverySegmentUpdatesWindowAndTimer) {
  Recorder rec;
  auto c = InFlight(rec, 1, false);
  {
    std::unique_lock<std::shared_mutex> lk(c->SendingFieldsMtx);
    c->RetransmissionCount = 3;
  }
  const auto before = util::Clock::now();
  HandlePacket(*c, Arriving(1000, 0, 0, 1234));  // old acknowledgement number
  std::shared_lock<std::shared_mutex> lk(c->SendingFieldsMtx);
  EXPECT_EQ(c->ReceiverWindow, 1234);
  EXPECT_EQ(c->RetransmissionCount, 1);
  EXPECT_GE(c->ReceiveTimeout, before + 1300ms);
}

TEST(TcpWindowUpdate, ReadingReopensAClosedWindowAtOnce) {
  Recorder rec;
  auto c = MakeEstablished(4999, 999, rec.Fn());
  c->LastByteRead = 999 - 65000;  // 65000 unread: window 535
  HandlePacket(*c, Arriving(1000, 5000, 535));
  auto p = rec.Next(0ms);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Header.WindowSize, 0);
  std::vector<std::uint8_t> buf(1000);
  ASSERT_EQ(Read(*c, std::span(buf).first(1000)), 1000u);  // window 1000: still too small
  EXPECT_EQ(rec.Pending(), 0u);
  ASSERT_EQ(Read(*c, std::span(buf).first(1000)), 1000u);  // 2000: a segment fits again
  p = rec.Next(0ms);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Header.WindowSize, 2000);
  EXPECT_EQ(p->Header.AckNum, 1535u);
  EXPECT_EQ(p->Header.SeqNum, 5000u);
  EXPECT_TRUE(p->Payload.empty());
  ASSERT_EQ(Read(*c, std::span(buf).first(1000)), 1000u);  // the peer already knows
  EXPECT_EQ(rec.Pending(), 0u);
}

TEST(TcpWindowUpdate, OpeningWindowWakesTheSender) {
  Recorder rec;
  auto c = MakeEstablished(999, 5000, rec.Fn());
  {
    std::unique_lock<std::shared_mutex> lk(c->SendingFieldsMtx);
    c->ReceiverWindow = 100;
  }
  StartSender(c);
  ASSERT_TRUE(Write(*c, *PatternBytes(1000, 300)));
  auto p = rec.Next();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Payload.size(), 100u);
  // Same acknowledgement number, larger window: the rest goes out without another write.
  HandlePacket(*c, Arriving(5001, 1000, 0, 65535));
  p = rec.Next();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Header.SeqNum, 1100u);
  EXPECT_EQ(p->Payload.size(), 200u);
  EXPECT_TRUE(StopSender(*c));
}
