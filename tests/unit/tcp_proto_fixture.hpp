#pragma once
// Shared set-up for the TCP socket-interface tests: a node context without an IP layer whose
// output is recorded, connections in chosen states, and arriving packets built by hand.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ipstack/ip.hpp"
#include "tcp/info/info.hpp"
#include "tcp/packet/packet.hpp"
#include "tcp/proto/proto.hpp"
#include "tcp/socket/socket.hpp"

namespace tcptest {

using namespace std::chrono_literals;
using tcp::socket::SocketState;
using tcp::socket::VTCPConn;

inline constexpr std::uint32_t kLocalIP = 0x0A000001;   // 10.0.0.1
inline constexpr std::uint32_t kRemoteIP = 0x0A000002;  // 10.0.0.2
inline constexpr std::uint16_t kLocalPort = 9999;
inline constexpr std::uint16_t kRemotePort = 4000;

// Segments a node or connection sent, decoded.
class Recorder {
 public:
  void Add(const packet::SendPacketRequest& r) {
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(r.Payload);
    auto seg = packet::UnmarshalTcpPacket(*bytes, bytes);
    ASSERT_TRUE(seg.has_value());
    {
      std::lock_guard<std::mutex> g(mtx_);
      segs_.push_back(*seg);
    }
    cv_.notify_all();
  }
  tcp::socket::EmitFn Fn() {
    return [this](packet::SendPacketRequest r) { Add(r); };
  }
  // Waits until at least n segments were sent; returns them.
  std::vector<packet::TcpPacket> WaitFor(std::size_t n, std::chrono::milliseconds d = 3s) {
    std::unique_lock<std::mutex> lk(mtx_);
    cv_.wait_for(lk, d, [&] { return segs_.size() >= n; });
    return segs_;
  }
  std::vector<packet::TcpPacket> All() {
    std::lock_guard<std::mutex> g(mtx_);
    return segs_;
  }

 private:
  std::mutex mtx_;
  std::condition_variable cv_;
  std::vector<packet::TcpPacket> segs_;
};

// Procedures keep running on their own tasks after a test returns; their node lives on.
inline info::NodeInfo& NewNode(Recorder* out) {
  auto* node = new info::NodeInfo(nullptr);
  if (out) node->OutputForTests = out->Fn();
  return *node;
}

inline void FastTiming() {
  proto::Timing t;
  t.RetryStep = 40ms;
  t.TimeWait = 150ms;
  t.Tick = 40ms;
  proto::SetTimingForTests(t);
}

// A connection 10.0.0.1:9999 <-> 10.0.0.2:4000 in `state`, as the handshake leaves it: the
// first data byte of each side is isn + 1 and peer_isn + 1.
inline std::shared_ptr<VTCPConn> MakeConn(SocketState state, Recorder* out,
                                          std::uint32_t isn = 1000, std::uint32_t peer_isn = 5000,
                                          std::uint16_t sid = 1) {
  auto c = tcp::socket::CreateVTCPConn(
      sid, kLocalIP, kLocalPort, kRemoteIP, kRemotePort, state, isn, peer_isn + 1,
      out ? out->Fn() : [](packet::SendPacketRequest) {});
  std::unique_lock<std::shared_mutex> lk(c->SendingFieldsMtx);
  c->LastByteWritten = isn;
  c->SeqN = isn + 1;
  c->OldestUnackedByte = isn + 1;
  return c;
}

inline packet::TCPHeaderFields Header(std::uint8_t flags, std::uint32_t seq, std::uint32_t ack = 0,
                                      std::uint16_t sport = kRemotePort,
                                      std::uint16_t dport = kLocalPort) {
  packet::TCPHeaderFields h;
  h.SrcPort = sport;
  h.DstPort = dport;
  h.SeqNum = seq;
  h.AckNum = ack;
  h.DataOffset = 20;
  h.Flags = flags;
  h.WindowSize = 65535;
  return h;
}

inline ipstack::IPPacket RawArriving(std::vector<std::uint8_t> bytes) {
  ipstack::IPPacket pkt;
  pkt.Header.Src = util::Addr::V4(kRemoteIP);
  pkt.Header.Dst = util::Addr::V4(kLocalIP);
  pkt.Header.Protocol = 6;
  auto owned = std::make_shared<std::vector<std::uint8_t>>(std::move(bytes));
  pkt.Payload = *owned;
  pkt.Storage = owned;
  return pkt;
}

// An IP packet from 10.0.0.2 to 10.0.0.1 carrying the segment with a correct checksum (unless
// `corrupt`).
inline ipstack::IPPacket Segment(packet::TCPHeaderFields h, const std::string& payload = "",
                                 bool corrupt = false) {
  std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(payload.data()),
                                     payload.size());
  h.Checksum = 0;
  h.Checksum = packet::ComputeTCPChecksum(h, packet::IntToBytes(kRemoteIP),
                                          packet::IntToBytes(kLocalIP), data);
  if (corrupt) h.Checksum ^= 0x0101;
  packet::TcpPacket p;
  p.Header = h;
  p.Payload = data;
  return RawArriving(packet::Marshal(p));
}

inline void Deliver(info::NodeInfo& node, ipstack::IPPacket pkt) {
  proto::TCPPacketHandler(pkt, node);
}

}  // namespace tcptest
