#pragma once
// Connections of the TCP state machine driven by hand on one thread: a fake clock (times are
// values the tests choose), peer segments built from their fields, and what each input left
// in the connection's outbox, decoded.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tcp/packet/packet.hpp"
#include "tcp/socket/calls.hpp"
#include "tcp/socket/conn.hpp"
#include "tcp/socket/handshake.hpp"
#include "tcp/socket/machine.hpp"
#include "tcp/socket/outbox.hpp"

namespace machinetest {

using namespace std::chrono_literals;
using tcp::socket::OpenOutcome;
using tcp::socket::SocketState;
using tcp::socket::TextKind;
using tcp::socket::VTCPConn;
using Time = util::Clock::time_point;

inline constexpr std::uint32_t kLocalIP = 0x0A000001;   // 10.0.0.1
inline constexpr std::uint32_t kRemoteIP = 0x0A000002;  // 10.0.0.2
inline constexpr std::uint16_t kLocalPort = 9999;
inline constexpr std::uint16_t kRemotePort = 4000;

// Start of the fake clock; far from any reading of the real one.
inline const Time t0 = Time(std::chrono::hours(24 * 365));

// The byte a stream carries at sequence number s (both directions use it).
inline std::uint8_t Pattern(std::uint32_t s) {
  return static_cast<std::uint8_t>((s * 7u) ^ (s >> 9));
}

inline std::vector<std::uint8_t> PatternBytes(std::uint32_t s, std::uint32_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::uint32_t i = 0; i < n; ++i) v[i] = Pattern(s + i);
  return v;
}

inline std::vector<std::uint8_t> Text(std::string_view s) {
  return {s.begin(), s.end()};
}

// A segment from the peer; it owns its payload.
inline packet::TcpPacket Seg(std::uint8_t flags, std::uint32_t seq, std::uint32_t ack,
                             std::uint16_t window = 65535, std::vector<std::uint8_t> payload = {}) {
  packet::TcpPacket p;
  p.Header.SrcPort = kRemotePort;
  p.Header.DstPort = kLocalPort;
  p.Header.SeqNum = seq;
  p.Header.AckNum = ack;
  p.Header.DataOffset = packet::TcpHeaderLen;
  p.Header.Flags = flags;
  p.Header.WindowSize = window;
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(std::move(payload));
  p.Payload = *bytes;
  p.Storage = std::move(bytes);
  return p;
}

// An ACK from the peer carrying n stream bytes at seq.
inline packet::TcpPacket Data(std::uint32_t seq, std::uint32_t ack, std::uint32_t n,
                              std::uint16_t window = 65535) {
  return Seg(packet::ACK, seq, ack, window, PatternBytes(seq, n));
}

// What matters of a segment on the wire, for comparing whole exchanges.
struct Wire {
  std::uint8_t Flags;
  std::uint32_t Seq;
  std::uint32_t Ack;
  std::size_t Len = 0;
  bool operator==(const Wire&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Wire& w) {
  return os << "{flags 0x" << std::hex << int(w.Flags) << std::dec << " seq " << w.Seq << " ack "
            << w.Ack << " len " << w.Len << "}";
}

inline Wire WireOf(const packet::TcpPacket& p) {
  return {p.Header.Flags, p.Header.SeqNum, p.Header.AckNum, p.Payload.size()};
}

inline std::vector<Wire> WiresOf(const std::vector<packet::TcpPacket>& segs) {
  std::vector<Wire> w;
  for (const auto& s : segs) w.push_back(WireOf(s));
  return w;
}

inline std::vector<std::size_t> Sizes(const std::vector<packet::TcpPacket>& segs) {
  std::vector<std::size_t> n;
  for (const auto& s : segs) n.push_back(s.Payload.size());
  return n;
}

// A text an input produced.
struct Said {
  TextKind Kind;
  std::string Text;
  std::optional<int> Count;
  bool operator==(const Said&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Said& s) {
  os << "{kind " << int(s.Kind) << " \"" << s.Text << "\"";
  if (s.Count) os << " count " << *s.Count;
  return os << "}";
}

// One connection and everything its inputs produced that the test has not taken yet.
class Endpoint {
 public:
  explicit Endpoint(std::shared_ptr<VTCPConn> conn) : conn_(std::move(conn)) {}

  VTCPConn& operator*() const { return *conn_; }
  VTCPConn* operator->() const { return conn_.get(); }
  SocketState State() const { return conn_->State.load(); }

  void Arrive(const packet::TcpPacket& seg, Time now) {
    tcp::socket::OnSegment(*conn_, seg, now, out_);
  }
  void Tick(Time now) { tcp::socket::OnTimer(*conn_, now, out_); }
  void Connect(Time now) { tcp::socket::StartConnect(*conn_, now, out_); }
  void Accept(Time now) { tcp::socket::StartAccept(*conn_, now, out_); }
  // Writes n stream bytes (Pattern of their sequence numbers).
  void Write(std::uint32_t n, Time now) {
    tcp::socket::WriteData(*conn_, PatternBytes(conn_->LastByteWritten + 1, n), now, out_);
  }
  std::vector<std::uint8_t> Read(std::size_t n) {
    std::vector<std::uint8_t> buf(n);
    buf.resize(tcp::socket::ReadData(*conn_, buf, out_));
    return buf;
  }
  void Shutdown(int direction, Time now) { tcp::socket::Shutdown(*conn_, direction, now, out_); }
  void Set(SocketState s) { tcp::socket::SetState(*conn_, s, out_); }

  // The segments produced since the last call, decoded (each checksum verified).
  std::vector<packet::TcpPacket> Sent() {
    std::vector<packet::TcpPacket> segs;
    for (auto& bytes : out_.Segments) {
      auto owned = std::make_shared<std::vector<std::uint8_t>>(std::move(bytes));
      auto seg = packet::UnmarshalTcpPacket(*owned, owned);
      EXPECT_TRUE(seg.has_value());
      if (!seg) continue;
      EXPECT_TRUE(packet::VerifyTCPSegment(*owned, packet::IntToBytes(conn_->LocalIPAddress),
                                           packet::IntToBytes(conn_->RemoteIPAddress)));
      EXPECT_EQ(seg->Header.SrcPort, conn_->LocalPort);
      EXPECT_EQ(seg->Header.DstPort, conn_->RemotePort);
      segs.push_back(std::move(*seg));
    }
    out_.Segments.clear();
    return segs;
  }
  std::vector<Wire> SentWires() { return WiresOf(Sent()); }
  // The texts produced since the last call.
  std::vector<Said> Texts() {
    std::vector<Said> said;
    for (auto& t : std::exchange(out_.Texts, {})) said.push_back({t.Kind, t.Text, t.Count});
    return said;
  }
  // Whether an input since the last call asked to wake waiting calls.
  bool Woken() { return std::exchange(out_.Wake, false); }

 private:
  std::shared_ptr<VTCPConn> conn_;
  tcp::socket::Outbox out_;
};

// A connection 10.0.0.1:9999 <-> 10.0.0.2:4000 in `state`: the next byte it sends is
// `next_seq` (SeqN, nothing written yet) and the next byte it expects is `ack_n`.
inline Endpoint Make(SocketState state, std::uint32_t next_seq = 1000, std::uint32_t ack_n = 5000) {
  return Endpoint(tcp::socket::CreateVTCPConn(1, kLocalIP, kLocalPort, kRemoteIP, kRemotePort,
                                              state, next_seq, ack_n));
}

// Two connected ESTABLISHED ends: A (10.0.0.1:9999) sends from a, B (10.0.0.2:4000) from b.
struct Pair {
  Endpoint A;
  Endpoint B;
};

inline Pair MakePair(std::uint32_t a, std::uint32_t b) {
  using tcp::socket::CreateVTCPConn;
  return {Endpoint(CreateVTCPConn(1, kLocalIP, kLocalPort, kRemoteIP, kRemotePort,
                                  SocketState::Established, a, b)),
          Endpoint(CreateVTCPConn(2, kRemoteIP, kRemotePort, kLocalIP, kLocalPort,
                                  SocketState::Established, b, a))};
}

// Hands everything `from` sent to `to` at `now`; returns what was carried.
inline std::vector<Wire> Carry(Endpoint& from, Endpoint& to, Time now) {
  const std::vector<packet::TcpPacket> segs = from.Sent();
  for (const auto& s : segs) to.Arrive(s, now);
  return WiresOf(segs);
}

}  // namespace machinetest
