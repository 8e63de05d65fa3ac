#pragma once
// Helpers for the connection-engine tests: recorded output, established connections, and the
// write/read steps the socket calls perform.

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "tcp/packet/packet.hpp"
#include "tcp/socket/socket.hpp"
#include "util/channel.hpp"

namespace tcptest {

using namespace std::chrono_literals;
using tcp::socket::SocketState;
using tcp::socket::VTCPConn;

inline constexpr std::uint32_t kLocalIP = 0x0A000001;
inline constexpr std::uint32_t kRemoteIP = 0x0A000002;

// Collects every request a connection emits.
struct Recorder {
  std::shared_ptr<util::Chan<packet::SendPacketRequest>> ch =
      std::make_shared<util::Chan<packet::SendPacketRequest>>(100000);

  tcp::socket::EmitFn Fn() const {
    auto c = ch;
    return [c](packet::SendPacketRequest r) { c->TrySend(std::move(r)); };
  }
  // Next request within the timeout, decoded.
  std::optional<packet::TcpPacket> Next(util::Clock::duration timeout = 3s) const {
    packet::SendPacketRequest r;
    if (ch->RecvFor(r, timeout) != util::RecvStatus::Ok) return std::nullopt;
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(std::move(r.Payload));
    return packet::UnmarshalTcpPacket(*bytes, bytes);
  }
  std::size_t Pending() const { return ch->Len(); }
};

// A connection as the handshake leaves it: SeqN = isn + 1, AckN = peer_isn + 1.
inline std::shared_ptr<VTCPConn> MakeEstablished(std::uint32_t isn, std::uint32_t peer_isn,
                                                 tcp::socket::EmitFn emit,
                                                 std::uint32_t local_ip = kLocalIP,
                                                 std::uint32_t remote_ip = kRemoteIP,
                                                 std::uint16_t local_port = 1024,
                                                 std::uint16_t remote_port = 80) {
  auto c = tcp::socket::CreateVTCPConn(1, local_ip, local_port, remote_ip, remote_port,
                                       SocketState::SynSent, isn, 0, std::move(emit));
  {
    std::unique_lock<std::shared_mutex> lk(c->SendingFieldsMtx);
    c->LastByteWritten = isn;
    c->SeqN = isn + 1;
    c->OldestUnackedByte = isn + 1;
  }
  c->AckN = peer_isn + 1;
  c->LastByteRead = peer_isn;
  c->SetState(SocketState::Established);
  return c;
}

// The write call's steps: wait for room, copy into the send ring, publish, wake the sender.
inline bool Write(VTCPConn& c, std::span<const std::uint8_t> data,
                  util::Clock::duration timeout = 10s) {
  const bool room = c.WaitUntil(
      [&] { return c.SenderDone.load() || c.BufferSize - c.SendBufferUsed() >= data.size(); },
      util::Clock::now() + timeout);
  if (!room || c.SenderDone.load()) return false;
  std::uint32_t last;
  {
    std::shared_lock<std::shared_mutex> lk(c.SendingFieldsMtx);
    last = c.LastByteWritten;
  }
  c.SendBuffer.Put(data, last + 1);
  {
    std::unique_lock<std::shared_mutex> lk(c.SendingFieldsMtx);
    c.LastByteWritten = last + static_cast<std::uint32_t>(data.size());
  }
  c.TriggerSendChan.TrySend(true);
  return true;
}

// Only places the bytes and moves LastByteWritten (no wake-up), for passes driven by hand.
inline void Buffer(VTCPConn& c, std::span<const std::uint8_t> data) {
  std::unique_lock<std::shared_mutex> lk(c.SendingFieldsMtx);
  c.SendBuffer.Put(data, c.LastByteWritten + 1);
  c.LastByteWritten += static_cast<std::uint32_t>(data.size());
}

// The read call's steps: wait for unread bytes, copy out, publish LastByteRead, then let the
// peer know when its view of the window was too small for a segment.
inline std::size_t Read(VTCPConn& c, std::span<std::uint8_t> out,
                        util::Clock::duration timeout = 10s) {
  if (!c.WaitUntil([&] { return c.UnreadBytes() > 0; }, util::Clock::now() + timeout)) return 0;
  const std::size_t n = std::min<std::size_t>(out.size(), c.UnreadBytes());
  const std::uint32_t from = c.LastByteRead.load() + 1;
  c.ReceiveBuffer.CopyOut(from, out.first(n));
  c.LastByteRead.store(from + static_cast<std::uint32_t>(n) - 1);
  tcp::socket::AfterApplicationRead(c);
  return n;
}

// Stops the connection's sender task (if running) and waits until it has ended.
inline bool StopSender(VTCPConn& c, util::Clock::duration timeout = 5s) {
  c.SetState(SocketState::Closed);
  return c.WaitUntil([&] { return c.SenderDone.load(); }, util::Clock::now() + timeout);
}

// Byte that the stream carries at sequence number s.
inline std::uint8_t Pattern(std::uint32_t s) {
  return static_cast<std::uint8_t>((s * 7u) ^ (s >> 9));
}

inline std::shared_ptr<std::vector<std::uint8_t>> PatternBytes(std::uint32_t s, std::uint32_t n) {
  auto v = std::make_shared<std::vector<std::uint8_t>>(n);
  for (std::uint32_t i = 0; i < n; ++i) (*v)[i] = Pattern(s + i);
  return v;
}

// An arriving segment from the peer.
inline packet::TcpPacket Arriving(std::uint32_t seq, std::uint32_t ack, std::uint32_t len,
                                  std::uint16_t window = 65535, std::uint8_t flags = packet::ACK) {
  packet::TcpPacket p;
  p.Header.SrcPort = 80;
  p.Header.DstPort = 1024;
  p.Header.SeqNum = seq;
  p.Header.AckNum = ack;
  p.Header.DataOffset = 20;
  p.Header.Flags = flags;
  p.Header.WindowSize = window;
  auto bytes = PatternBytes(seq, len);
  p.Payload = *bytes;
  p.Storage = bytes;
  return p;
}

}  // namespace tcptest
