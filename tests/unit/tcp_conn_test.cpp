#include <gtest/gtest.h>

#include <thread>

#include "tcp_test_util.hpp"

using namespace tcptest;
using namespace tcp::socket;

TEST(TcpConn, FreshConnectionInitialValues) {
  Recorder rec;
  auto c = CreateVTCPConn(7, kLocalIP, 1024, kRemoteIP, 80, SocketState::SynSent, 500, 0, rec.Fn());
  EXPECT_EQ(c->SID, 7);
  EXPECT_EQ(c->State.load(), SocketState::SynSent);
  EXPECT_EQ(c->SeqN, 500u);
  EXPECT_EQ(c->OldestUnackedByte, 500u);
  EXPECT_EQ(c->LastByteWritten, 499u);
  EXPECT_EQ(c->AckN.load(), 0u);
  EXPECT_EQ(c->LastByteRead.load(), 0xFFFFFFFFu);
  EXPECT_EQ(c->ReceiverWindow, 65535);
  EXPECT_EQ(c->SRTT, std::chrono::seconds(1));
  EXPECT_EQ(c->RetransmissionCount, 1);
  EXPECT_EQ(c->Cwnd, 4080);
  EXPECT_EQ(c->Ssthresh, 40800);
  EXPECT_EQ(c->BytesAcknowledged, 0);
  EXPECT_EQ(c->DuplicateAckCount, 0);
  EXPECT_EQ(c->FINAckN.load(), 0u);
  EXPECT_FALSE(c->WriteClose.load());
  EXPECT_FALSE(c->ReadClose.load());
  EXPECT_FALSE(c->Tahoe());
  EXPECT_EQ(c->BufferSize, 65535u);
  EXPECT_EQ(c->SendBuffer.Len(), 65535u);
  EXPECT_EQ(c->ReceiveBuffer.Len(), 65535u);
  EXPECT_EQ(c->TriggerSendChan.Capacity(), 1u);
  EXPECT_EQ(c->RetransmissionChan.Capacity(), 1u);
  EXPECT_EQ(c->PacketChan.Capacity(), 0u);
  EXPECT_EQ(c->FinChan.Capacity(), 0u);
  EXPECT_EQ(c->InFlightBytes(), 0u);
  EXPECT_EQ(c->BytesToBeSent(), 0u);
  EXPECT_EQ(c->SendBufferUsed(), 0u);
  EXPECT_EQ(c->UnreadBytes(), 0u);
  EXPECT_TRUE(c->TimeToFin());
  EXPECT_EQ(c->AdvertisedWindow(), 65535u);
  c->SetCCAlgo("tahoe");
  EXPECT_TRUE(c->Tahoe());
  c->SetCCAlgo("reno");
  EXPECT_FALSE(c->Tahoe());
}

TEST(TcpConn, StateNames) {
  const std::pair<SocketState, const char*> names[] = {
      {SocketState::SynSent, "SYN_SENT"},        {SocketState::SynReceived, "SYN_RECEIVED"},
      {SocketState::Established, "ESTABLISHED"}, {SocketState::FinWait1, "FIN_WAIT_1"},
      {SocketState::FinWait2, "FIN_WAIT_2"},     {SocketState::CloseWait, "CLOSE_WAIT"},
      {SocketState::LastAck, "LAST_ACK"},        {SocketState::TimeWait, "TIME_WAIT"},
      {SocketState::Closed, "CLOSED"},
  };
  for (auto [s, name] : names) EXPECT_STREQ(StateName(s), name);
}

TEST(TcpConn, WindowArithmetic) {
  Recorder rec;
  auto c = MakeEstablished(1000, 5000, rec.Fn());
  EXPECT_EQ(c->AdvertisedWindow(), 65535u);
  EXPECT_TRUE(c->TimeToFin());

  c->AckN = 5001 + 100;  // 100 bytes received, none read
  EXPECT_EQ(c->UnreadBytes(), 100u);
  EXPECT_EQ(c->AdvertisedWindow(), 65435u);
  c->AckN = 5001 + 65535;
  EXPECT_EQ(c->AdvertisedWindow(), 0u);
  c->LastByteRead = 5000 + 65535;
  EXPECT_EQ(c->AdvertisedWindow(), 65535u);

  Buffer(*c, std::vector<std::uint8_t>(10, 1));
  EXPECT_FALSE(c->TimeToFin());
  EXPECT_EQ(c->BytesToBeSent(), 10u);
  EXPECT_EQ(c->SendBufferUsed(), 10u);
  {
    std::unique_lock<std::shared_mutex> lk(c->SendingFieldsMtx);
    c->SeqN += 10;
  }
  EXPECT_EQ(c->InFlightBytes(), 10u);
  EXPECT_EQ(c->BytesToBeSent(), 0u);
  {
    std::unique_lock<std::shared_mutex> lk(c->SendingFieldsMtx);
    c->OldestUnackedByte += 9;
  }
  EXPECT_FALSE(c->TimeToFin());
  {
    std::unique_lock<std::shared_mutex> lk(c->SendingFieldsMtx);
    c->OldestUnackedByte += 1;
  }
  EXPECT_TRUE(c->TimeToFin());
  EXPECT_EQ(c->SendBufferUsed(), 0u);
}

TEST(TcpConn, WindowArithmeticAcrossTheSequenceWrap) {
  Recorder rec;
  auto c = MakeEstablished(0xFFFFFFF0u, 0xFFFFFFF8u, rec.Fn());
  Buffer(*c, std::vector<std::uint8_t>(40, 1));
  EXPECT_EQ(c->BytesToBeSent(), 40u);
  EXPECT_FALSE(c->TimeToFin());
  {
    std::unique_lock<std::shared_mutex> lk(c->SendingFieldsMtx);
    c->OldestUnackedByte = c->LastByteWritten + 1;  // 0x19, past the wrap
  }
  EXPECT_TRUE(c->TimeToFin());
  c->AckN = 0xFFFFFFF9u + 20;
  EXPECT_EQ(c->UnreadBytes(), 20u);
  EXPECT_EQ(c->AdvertisedWindow(), 65515u);
}

TEST(TcpConn, SetStateWakesWaiters) {
  Recorder rec;
  auto c = MakeEstablished(1, 1, rec.Fn());
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    c->SetState(SocketState::CloseWait);
  });
  EXPECT_TRUE(c->WaitUntil([&] { return c->State.load() == SocketState::CloseWait; },
                           util::Clock::now() + 5s));
  t.join();
}

TEST(TcpSegmentBuilder, AckNumberWindowAndFlagsFollowTheState) {
  struct Case {
    SocketState state;
    std::uint32_t ack_n, last_read;
    std::uint32_t want_ack;
    std::uint16_t want_window;
    std::uint8_t want_flags;
  };
  const Case cases[] = {
      {SocketState::CloseWait, 5000, 4999, 5001, 65535, 0x10},
      {SocketState::LastAck, 5000, 4999, 5000, 65535, 0x11},
      {SocketState::SynSent, 1101, 1000, 1101, 65535, 0x02},
      {SocketState::Established, 1101, 1000, 1101, 65435, 0x10},
      {SocketState::FinWait2, 1101, 1000, 1101, 65435, 0x01},
      {SocketState::SynReceived, 77, 76, 77, 65535, 0x12},
      {SocketState::TimeWait, 5000, 4999, 5000, 65535, 0x10},
  };
  Recorder rec;
  for (const Case& k : cases) {
    auto c = CreateVTCPConn(3, kLocalIP, 1024, kRemoteIP, 80, k.state, 42, k.ack_n, rec.Fn());
    c->LastByteRead = k.last_read;
    const auto p = CreateTCPPacket(*c, 4242);
    EXPECT_EQ(p.Header.SeqNum, 4242u);
    EXPECT_EQ(p.Header.AckNum, k.want_ack) << StateName(k.state);
    EXPECT_EQ(p.Header.WindowSize, k.want_window) << StateName(k.state);
    EXPECT_EQ(p.Header.Flags, k.want_flags) << StateName(k.state);
    EXPECT_EQ(p.Header.SrcPort, 1024);
    EXPECT_EQ(p.Header.DstPort, 80);
    EXPECT_EQ(p.Header.DataOffset, 20);
    EXPECT_TRUE(packet::VerifyTCPChecksum(p.Header, packet::IntToBytes(kLocalIP),
                                          packet::IntToBytes(kRemoteIP), {}));
  }
}

TEST(TcpSegmentBuilder, EmittedRequestCarriesAddressesAndWrappedPayload) {
  Recorder rec;
  auto c = MakeEstablished(65530 - 1, 9, rec.Fn());  // first data byte at ring position 65530
  const auto data = *PatternBytes(0, 10);
  Buffer(*c, data);
  const auto slice = c->SendBuffer.Get(65530, 10);
  EXPECT_FALSE(slice.IsView());
  EmitTCPPacket(*c, CreateTCPPacket(*c, 65530, slice.Bytes()));
  packet::SendPacketRequest r;
  ASSERT_EQ(rec.ch->RecvFor(r, 1s), util::RecvStatus::Ok);
  EXPECT_EQ(r.Dest.String(), "10.0.0.2");
  EXPECT_EQ(r.OverwriteSrcAddress.String(), "10.0.0.1");
  EXPECT_EQ(r.Proto, 6);
  EXPECT_EQ(r.TTL, 16);
  auto p = packet::UnmarshalTcpPacket(r.Payload, nullptr);
  ASSERT_TRUE(p);
  EXPECT_EQ(std::vector<std::uint8_t>(p->Payload.begin(), p->Payload.end()), data);
  EXPECT_TRUE(packet::VerifyTCPChecksum(p->Header, packet::IntToBytes(kLocalIP),
                                        packet::IntToBytes(kRemoteIP), p->Payload));
}

TEST(TcpSocketTable, IdentifiersAndPorts) {
  SocketTable t;
  EXPECT_EQ(t.GetNewSID(), 0);
  EXPECT_EQ(t.GetNewSID(), 1);

  EXPECT_FALSE(t.IsPortBound(80));
  t.BindPort(80);
  EXPECT_TRUE(t.IsPortBound(80));
  t.UnbindPort(80);
  EXPECT_FALSE(t.IsPortBound(80));

  auto l = std::make_shared<VTCPListener>(t.GetNewSID(), 9999);
  EXPECT_EQ(l->SID, 2);
  EXPECT_EQ(l->ClientInfoChan.Capacity(), 100u);
  EXPECT_TRUE(t.AddListener(l));
  EXPECT_TRUE(t.IsPortBound(9999));
  EXPECT_EQ(t.ListenerOnPort(9999), l);
  EXPECT_FALSE(t.AddListener(std::make_shared<VTCPListener>(77, 9999)));
  EXPECT_EQ(t.RemoveListener(2), l);
  EXPECT_FALSE(t.IsPortBound(9999));
  EXPECT_EQ(t.ListenerOnPort(9999), nullptr);
  EXPECT_EQ(t.RemoveListener(2), nullptr);

  Recorder rec;
  auto c = CreateVTCPConn(t.GetNewSID(), kLocalIP, 1, kRemoteIP, 2, SocketState::SynSent, 0, 0,
                          rec.Fn());
  EXPECT_EQ(c->SID, 3);
  t.AddConn(c);
  EXPECT_EQ(t.FindConn(3), c);
  t.RemoveConn(3);
  EXPECT_EQ(t.FindConn(3), nullptr);
}

TEST(TcpSocketTable, IdentifierWrapSkipsIdentifiersInUse) {
  SocketTable t;
  Recorder rec;
  t.AddConn(CreateVTCPConn(0, kLocalIP, 1, kRemoteIP, 2, SocketState::SynSent, 0, 0, rec.Fn()));
  t.AddListener(std::make_shared<VTCPListener>(1, 80));
  t.NextSID = 65535;
  EXPECT_EQ(t.GetNewSID(), 65535);  // not in use
  EXPECT_EQ(t.GetNewSID(), 2);      // 0 and 1 are taken
  EXPECT_EQ(t.GetNewSID(), 3);
  t.RemoveConn(0);
  t.NextSID = 0;
  EXPECT_EQ(t.GetNewSID(), 0);
}
