#include <gtest/gtest.h>

#include "tcp_test_util.hpp"

using namespace tcptest;
using namespace tcp::socket;

namespace {

struct SenderCase {
  const char* name;
  bool tahoe;
  std::uint16_t peer_window;
  std::uint32_t written;
  std::vector<std::size_t> want_sizes;
};

// Sizes of the segments emitted until nothing more comes for `quiet`.
std::vector<std::size_t> CollectSizes(const Recorder& rec, std::uint32_t first_seq,
                                      util::Clock::duration quiet = 300ms) {
  std::vector<std::size_t> sizes;
  std::uint32_t seq = first_seq;
  while (auto p = rec.Next(sizes.empty() ? 3s : quiet)) {
    EXPECT_EQ(p->Header.SeqNum, seq);
    EXPECT_EQ(p->Header.Flags, packet::ACK);
    for (std::size_t i = 0; i < p->Payload.size(); ++i) {
      if (p->Payload[i] != Pattern(seq + static_cast<std::uint32_t>(i))) {
        ADD_FAILURE() << "payload byte " << i << " of segment at " << seq;
        break;
      }
    }
    seq += static_cast<std::uint32_t>(p->Payload.size());
    sizes.push_back(p->Payload.size());
  }
  return sizes;
}

}  // namespace

TEST(TcpSender, SendingPassSegmentsWithinTheWindow) {
  const SenderCase cases[] = {
      {"5000 bytes, open window", false, 65535, 5000, {1360, 1360, 1360, 920}},
      {"peer window 2000", false, 2000, 5000, {1360, 640}},
      {"tahoe: only the first segment is sized by Cwnd",
       true,
       65535,
       10000,
       {1360, 1360, 1360, 1360, 1360, 1360, 1360, 480}},
      {"short write", false, 65535, 1, {1}},
  };
  for (const SenderCase& k : cases) {
    SCOPED_TRACE(k.name);
    Recorder rec;
    auto c = MakeEstablished(999, 5000, rec.Fn());
    {
      std::unique_lock<std::shared_mutex> lk(c->SendingFieldsMtx);
      c->ReceiverWindow = k.peer_window;
    }
    if (k.tahoe) c->SetCCAlgo("tahoe");
    StartSender(c);
    ASSERT_TRUE(Write(*c, *PatternBytes(1000, k.written)));
    EXPECT_EQ(CollectSizes(rec, 1000), k.want_sizes);
    {
      std::shared_lock<std::shared_mutex> lk(c->SendingFieldsMtx);
      EXPECT_EQ(c->SentSegmentsMetadata.size(), k.want_sizes.size());
      EXPECT_EQ(c->SentSegmentsMetadata.front().StartSeq, 1000u);
    }
    EXPECT_TRUE(StopSender(*c));
  }
}

TEST(TcpSender, TahoePassStartsFromTheCongestionWindow) {
  Recorder rec;
  auto c = MakeEstablished(999, 5000, rec.Fn());
  c->SetCCAlgo("tahoe");
  // 4080 bytes in flight, equal to Cwnd: nothing is usable.
  Buffer(*c, *PatternBytes(1000, 4080));
  {
    std::unique_lock<std::shared_mutex> lk(c->SendingFieldsMtx);
    c->SeqN += 4080;
    c->SentSegmentsMetadata.push_back({1000, 5080, util::Clock::now()});
  }
  StartSender(c);
  ASSERT_TRUE(Write(*c, *PatternBytes(5080, 1000)));
  EXPECT_FALSE(rec.Next(300ms));
  // Cwnd 2040 below what is in flight: still nothing (no wrap to a huge window).
  {
    std::unique_lock<std::shared_mutex> lk(c->SendingFieldsMtx);
    c->Cwnd = 2040;
  }
  c->TriggerSendChan.TrySend(true);
  EXPECT_FALSE(rec.Next(300ms));
  {
    std::unique_lock<std::shared_mutex> lk(c->SendingFieldsMtx);
    c->Cwnd = 5440;
  }
  c->TriggerSendChan.TrySend(true);
  EXPECT_EQ(CollectSizes(rec, 5080), std::vector<std::size_t>{1000});
  EXPECT_TRUE(StopSender(*c));
}

TEST(TcpSender, PeerWindowSmallerThanTheFlightSendsNothing) {
  Recorder rec;
  auto c = MakeEstablished(999, 5000, rec.Fn());
  Buffer(*c, *PatternBytes(1000, 3000));
  {
    std::unique_lock<std::shared_mutex> lk(c->SendingFieldsMtx);
    c->SeqN += 3000;
    c->SentSegmentsMetadata.push_back({1000, 4000, util::Clock::now()});
    c->ReceiverWindow = 2000;  // the peer's buffer filled up meanwhile
  }
  StartSender(c);
  ASSERT_TRUE(Write(*c, *PatternBytes(4000, 5000)));
  EXPECT_FALSE(rec.Next(300ms));
  // Its acknowledgement of 1360 bytes with a window of 4000 leaves room for 2360.
  HandlePacket(*c, Arriving(5001, 2360, 0, 4000));
  EXPECT_EQ(CollectSizes(rec, 4000), (std::vector<std::size_t>{1360, 1000}));
  EXPECT_TRUE(StopSender(*c));
}

TEST(TcpSender, ZeroWindowIsProbedOnceASecond) {
  Recorder rec;
  auto c = MakeEstablished(999, 5000, rec.Fn());
  {
    std::unique_lock<std::shared_mutex> lk(c->SendingFieldsMtx);
    c->ReceiverWindow = 0;
  }
  StartSender(c);
  ASSERT_TRUE(Write(*c, *PatternBytes(1000, 10)));
  auto first = rec.Next();
  ASSERT_TRUE(first);
  const auto t0 = util::Clock::now();
  EXPECT_EQ(first->Header.SeqNum, 1000u);
  ASSERT_EQ(first->Payload.size(), 1u);
  EXPECT_EQ(first->Payload[0], Pattern(1000));
  // More wake-ups probe at once but do not start more periodic probes.
  c->TriggerSendChan.TrySend(true);
  while (auto extra = rec.Next(200ms)) EXPECT_EQ(extra->Header.SeqNum, 1000u);
  auto periodic = rec.Next(2s);
  ASSERT_TRUE(periodic);
  EXPECT_GE(util::Clock::now() - t0, 800ms);
  EXPECT_EQ(periodic->Header.SeqNum, 1000u);
  EXPECT_EQ(periodic->Payload.size(), 1u);
  EXPECT_FALSE(rec.Next(700ms));
  {
    std::shared_lock<std::shared_mutex> lk(c->SendingFieldsMtx);
    EXPECT_EQ(c->SeqN, 1000u);
    EXPECT_TRUE(c->SentSegmentsMetadata.empty());
  }
  // The peer takes the probe byte and opens its window: sending resumes after that byte.
  HandlePacket(*c, Arriving(5001, 1001, 0, 1000));
  EXPECT_EQ(CollectSizes(rec, 1001), std::vector<std::size_t>{9});
  EXPECT_TRUE(StopSender(*c));
}

TEST(TcpSender, TimerExpiryResendsTheOldestSegmentThenGivesUp) {
  Recorder rec;
  auto c = MakeEstablished(999, 5000, rec.Fn());
  {
    std::unique_lock<std::shared_mutex> lk(c->SendingFieldsMtx);
    c->SRTT = 1ms;  // timeouts floor at 100 ms
  }
  StartSender(c);
  testing::internal::CaptureStdout();
  ASSERT_TRUE(Write(*c, *PatternBytes(1000, 3000)));
  const auto t0 = util::Clock::now();
  EXPECT_EQ(CollectSizes(rec, 1000, 50ms), (std::vector<std::size_t>{1360, 1360, 280}));
  // Expiries at 100, 300 and 600 ms resend the first segment; the one at 1000 ms gives up.
  const std::chrono::milliseconds want_at[] = {100ms, 300ms, 600ms};
  for (auto at : want_at) {
    auto p = rec.Next(3s);
    ASSERT_TRUE(p);
    EXPECT_GE(util::Clock::now() - t0, at - 20ms);
    EXPECT_EQ(p->Header.SeqNum, 1000u);
    EXPECT_EQ(p->Payload.size(), 1360u);
    EXPECT_EQ(p->Payload[0], Pattern(1000));
  }
  ASSERT_TRUE(c->WaitUntil([&] { return c->SenderDone.load(); }, util::Clock::now() + 5s));
  EXPECT_GE(util::Clock::now() - t0, 950ms);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "MAX RETRANSMISSION COUNT REACHED, STOPPING SENDER\n");
  EXPECT_EQ(c->State.load(), SocketState::Closed);
  EXPECT_EQ(rec.Pending(), 0u);
  EXPECT_TRUE(c->TriggerSendChan.IsClosed());
  EXPECT_TRUE(c->RetransmissionChan.IsClosed());
  // A writer waiting for room is released rather than left waiting on a sender that is gone.
  EXPECT_FALSE(Write(*c, std::vector<std::uint8_t>(65535), 2s));
}

TEST(TcpSender, RetransmissionUnderTahoeShrinksTheWindowWithAFloor) {
  Recorder rec;
  auto c = MakeEstablished(999, 5000, rec.Fn());
  c->SetCCAlgo("tahoe");
  {
    std::unique_lock<std::shared_mutex> lk(c->SendingFieldsMtx);
    c->SRTT = 1ms;
    c->Cwnd = 2000;
    c->Ssthresh = 2000;
  }
  StartSender(c);
  ASSERT_TRUE(Write(*c, *PatternBytes(1000, 100)));
  ASSERT_TRUE(rec.Next());
  ASSERT_TRUE(rec.Next());  // first retransmission
  {
    std::shared_lock<std::shared_mutex> lk(c->SendingFieldsMtx);
    EXPECT_EQ(c->Cwnd, 1360);  // 1000 would be below one segment
    EXPECT_EQ(c->Ssthresh, 2000);
  }
  ASSERT_TRUE(rec.Next());  // Cwnd < Ssthresh now: Ssthresh halves, also floored
  {
    std::shared_lock<std::shared_mutex> lk(c->SendingFieldsMtx);
    EXPECT_EQ(c->Cwnd, 1360);
    EXPECT_EQ(c->Ssthresh, 1360);
  }
  EXPECT_TRUE(StopSender(*c));
}

TEST(TcpSender, EndsWhenTheConnectionIsClosed) {
  Recorder rec;
  auto c = MakeEstablished(999, 5000, rec.Fn());
  StartSender(c);
  std::weak_ptr<VTCPConn> weak = c;
  EXPECT_TRUE(StopSender(*c));
  c.reset();
  // The sender thread lets go of the connection once it has ended.
  const auto deadline = util::Clock::now() + 5s;
  while (!weak.expired() && util::Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(weak.expired());
}

TEST(TcpRto, TimeoutBounds) {
  EXPECT_EQ(ComputeRTO(1s, 1), 1300ms);
  EXPECT_EQ(ComputeRTO(50ms, 1), 100ms);
  EXPECT_EQ(ComputeRTO(10s, 1), 5s);
  EXPECT_EQ(ComputeRTO(10s, 4), 20s);
  EXPECT_EQ(ComputeRTO(1ms, 3), 300ms);
  EXPECT_EQ(ComputeRTO(std::chrono::nanoseconds(100000001), 1),
            std::chrono::nanoseconds(130000001));
}

TEST(TcpRto, OnlyTheLatestDeadlineSignals) {
  Recorder rec;
  auto c = MakeEstablished(999, 5000, rec.Fn());
  {
    std::unique_lock<std::shared_mutex> lk(c->SendingFieldsMtx);
    c->SRTT = 1ms;
    c->SentSegmentsMetadata.push_back({1000, 1100, util::Clock::now()});
  }
  const auto t0 = util::Clock::now();
  SetRTO(*c, 1);
  std::this_thread::sleep_for(50ms);
  SetRTO(*c, 1);  // a segment arrived: the deadline moves to about 150 ms
  bool v = false;
  EXPECT_EQ(c->RetransmissionChan.RecvUntil(v, t0 + 120ms), util::RecvStatus::Timeout);
  EXPECT_EQ(c->RetransmissionChan.RecvFor(v, 2s), util::RecvStatus::Ok);
  EXPECT_GE(util::Clock::now() - t0, 145ms);

  // A deadline moved earlier is honoured too.
  const auto t1 = util::Clock::now();
  SetRTO(*c, 4);
  SetRTO(*c, 1);
  EXPECT_EQ(c->RetransmissionChan.RecvFor(v, 350ms), util::RecvStatus::Ok);
  EXPECT_LT(util::Clock::now() - t1, 350ms);

  // Nothing outstanding: an expiry signals nothing.
  {
    std::unique_lock<std::shared_mutex> lk(c->SendingFieldsMtx);
    c->SentSegmentsMetadata.clear();
  }
  SetRTO(*c, 1);
  EXPECT_EQ(c->RetransmissionChan.RecvFor(v, 300ms), util::RecvStatus::Timeout);
}
