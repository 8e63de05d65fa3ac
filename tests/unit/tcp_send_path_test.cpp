// The data path without the sender task: acknowledgements send waiting data themselves, writes
// wake the sender only when nothing is in flight, and blocked writers wake at a low-water mark.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "tcp/proto/data_calls.hpp"
#include "tcp_test_util.hpp"

using namespace tcptest;
using namespace tcp::socket;

namespace {

std::uint16_t peerWindow(VTCPConn& c, std::uint16_t w) {
  std::unique_lock<std::shared_mutex> lk(c.SendingFieldsMtx);
  std::swap(c.ReceiverWindow, w);
  return w;
}

bool triggered(VTCPConn& c) {
  return c.TriggerSendChan.TryRecv().has_value();
}

std::vector<std::size_t> sizesNow(const Recorder& rec) {
  std::vector<std::size_t> sizes;
  while (auto p = rec.Next(0ms)) sizes.push_back(p->Payload.size());
  return sizes;
}

}  // namespace

TEST(TcpSendPath, AcknowledgementSendsWaitingDataOnItsOwnTask) {
  Recorder rec;
  auto c = MakeEstablished(999, 5000, rec.Fn());  // no sender task
  peerWindow(*c, 1360);
  Buffer(*c, *PatternBytes(1000, 3000));
  PumpSendingPass(*c);
  EXPECT_EQ(sizesNow(rec), (std::vector<std::size_t>{1360}));

  // The acknowledgement opens the window: both remaining segments leave before HandlePacket
  // returns, each followed by nothing else (a segment without data gets no answer).
  HandlePacket(*c, Arriving(5001, 2360, 0, 65535));
  EXPECT_EQ(sizesNow(rec), (std::vector<std::size_t>{1360, 280}));
  EXPECT_FALSE(triggered(*c));

  // A sender that gave up sends nothing more, whoever asks.
  c->SetState(SocketState::Closed);
  Buffer(*c, *PatternBytes(4000, 100));
  HandlePacket(*c, Arriving(5001, 4000, 0, 65535));
  EXPECT_TRUE(sizesNow(rec).empty());
}

TEST(TcpSendPath, PassAskedForDuringAnotherRunsOnceMore) {
  Recorder rec;
  auto c = MakeEstablished(999, 5000, rec.Fn());
  Buffer(*c, *PatternBytes(1000, 100));
  std::unique_lock<std::mutex> busy(c->PassMtx);  // a pass is running elsewhere
  PumpSendingPass(*c);                            // returns at once, asking for another
  EXPECT_TRUE(sizesNow(rec).empty());
  EXPECT_TRUE(c->PassWanted.load());
  busy.unlock();
  PumpSendingPass(*c);
  EXPECT_EQ(sizesNow(rec), (std::vector<std::size_t>{100}));
  EXPECT_FALSE(c->PassWanted.load());
}

TEST(TcpSendPath, WriteWakesTheSenderOnlyWithNothingInFlight) {
  Recorder rec;
  auto c = MakeEstablished(999, 5000, rec.Fn());
  const auto data = PatternBytes(1000, 2000);
  const std::span<const std::uint8_t> first(data->data(), 1000), second(data->data() + 1000, 1000);

  ASSERT_EQ(proto::VWrite(*c, first).first, 1000);
  EXPECT_TRUE(triggered(*c));
  PumpSendingPass(*c);  // what the woken sender does
  EXPECT_EQ(sizesNow(rec), (std::vector<std::size_t>{1000}));

  // In flight: the acknowledgement carries the next write out, no wake-up needed.
  ASSERT_EQ(proto::VWrite(*c, second).first, 1000);
  EXPECT_FALSE(triggered(*c));
  HandlePacket(*c, Arriving(5001, 2000, 0));
  auto p = rec.Next(0ms);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Header.SeqNum, 2000u);
  EXPECT_EQ(p->Payload.size(), 1000u);

  // A zero window with its probe scheduled: the probe timer carries the data.
  HandlePacket(*c, Arriving(5001, 3000, 0, 0));
  {
    std::unique_lock<std::shared_mutex> lk(c->SendingFieldsMtx);
    c->ProbeScheduled = true;
  }
  ASSERT_EQ(proto::VWrite(*c, first).first, 1000);
  EXPECT_FALSE(triggered(*c));
}

TEST(TcpSendPath, BlockedWriterWakesAtTheLowWaterMark) {
  Recorder rec;
  auto c = MakeEstablished(999, 5000, rec.Fn());
  StartSender(c);
  const auto full = PatternBytes(1000, 65535);
  ASSERT_EQ(proto::VWrite(*c, *full).first, 65535);
  std::size_t sent = 0;
  while (sent < 65535) {
    auto p = rec.Next();
    ASSERT_TRUE(p);
    sent += p->Payload.size();
  }
  std::uint32_t acked = 1000;
  auto ack = [&](std::uint32_t n) {
    acked += n;
    HandlePacket(*c, Arriving(5001, acked, 0));
  };

  const auto more = PatternBytes(66535, 1024);
  auto writer = std::async(std::launch::async, [&] { return proto::VWrite(*c, *more).first; });
  // Nothing signals the writer's start of waiting: look until it shows.
  for (auto end = util::Clock::now() + 5s; c->WriterWants.load() == 0 && util::Clock::now() < end;)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(c->WriterWants.load(), 65535u / 4);
  ack(1360);  // room for this write, but not yet a quarter of the buffer
  EXPECT_EQ(writer.wait_for(100ms), std::future_status::timeout);
  ack(65535 / 4);
  ASSERT_EQ(writer.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(writer.get(), 1024);
  EXPECT_EQ(c->WriterWants.load(), 0u);
  EXPECT_TRUE(StopSender(*c));
}

TEST(TcpSendPath, AcknowledgementOfTheLastByteWakesAWaitForAnEmptyBuffer) {
  Recorder rec;
  auto c = MakeEstablished(999, 5000, rec.Fn());
  Buffer(*c, *PatternBytes(1000, 100));
  PumpSendingPass(*c);
  auto drained = std::async(std::launch::async, [&] {
    return c->WaitUntil([&] { return c->TimeToFin(); }, util::Clock::now() + 5s);
  });
  HandlePacket(*c, Arriving(5001, 1050, 0));  // half: nobody needs waking yet
  HandlePacket(*c, Arriving(5001, 1100, 0));
  EXPECT_TRUE(drained.get());
}
