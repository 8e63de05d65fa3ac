#pragma once
// Connection state machines driven through their inputs on one thread: a fake clock (times are
// values the tests choose), peer segments built from their fields, and what each input left
// in the outbox, decoded.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/event_texts.hpp"
#include "tcp/conn.hpp"
#include "tcp/machine.hpp"
#include "tcp/node_info.hpp"
#include "tcp/outbox.hpp"
#include "tcp/steps.hpp"
#include "wire/tcp_segment.hpp"

namespace tcp {
// Failure messages show sequence numbers as numbers.
inline void PrintTo(Seq s, std::ostream* os) {
  *os << s.Raw();
}
}  // namespace tcp

namespace machinetest {

using namespace std::chrono_literals;
using tcp::Event;
using tcp::EventKind;
using tcp::Machine;
using tcp::MachineData;
using tcp::OpenOutcome;
using tcp::Seq;
using tcp::SocketState;
using tcp::VTCPConn;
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
inline wire::TcpPacket Seg(std::uint8_t flags, std::uint32_t seq, std::uint32_t ack,
                           std::uint16_t window = 65535, std::vector<std::uint8_t> payload = {}) {
  wire::TcpPacket p;
  p.Header.SrcPort = kRemotePort;
  p.Header.DstPort = kLocalPort;
  p.Header.SeqNum = seq;
  p.Header.AckNum = ack;
  p.Header.DataOffset = wire::kTcpHeaderLen;
  p.Header.Flags = flags;
  p.Header.WindowSize = window;
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(std::move(payload));
  p.Payload = *bytes;
  p.Storage = std::move(bytes);
  return p;
}

// An ACK from the peer carrying n stream bytes at seq.
inline wire::TcpPacket Data(std::uint32_t seq, std::uint32_t ack, std::uint32_t n,
                            std::uint16_t window = 65535) {
  return Seg(wire::kAck, seq, ack, window, PatternBytes(seq, n));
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

inline Wire WireOf(const wire::TcpPacket& p) {
  return {p.Header.Flags, p.Header.SeqNum, p.Header.AckNum, p.Payload.size()};
}

inline std::vector<Wire> WiresOf(const std::vector<wire::TcpPacket>& segs) {
  std::vector<Wire> w;
  for (const auto& s : segs) w.push_back(WireOf(s));
  return w;
}

inline std::vector<std::size_t> Sizes(const std::vector<wire::TcpPacket>& segs) {
  std::vector<std::size_t> n;
  for (const auto& s : segs) n.push_back(s.Payload.size());
  return n;
}

// One machine and everything its inputs produced that the test has not taken yet.
class Endpoint {
 public:
  explicit Endpoint(std::unique_ptr<Machine> m) : m_(std::move(m)) {}

  // Read-only view of the machine's numbers.
  const MachineData& operator*() const { return m_->Data(); }
  const MachineData* operator->() const { return &m_->Data(); }
  Machine& M() { return *m_; }
  SocketState State() const { return m_->State(); }

  // As outside a reader's batch, an acknowledgement owed for in-order data leaves at once.
  void Arrive(const wire::TcpPacket& seg, Time now) {
    m_->Segment(seg, now, out_);
    owed_ = std::exchange(out_.AckOwed, false);
    if (owed_) out_.Segments.push_back(m_->OwedAck());
  }
  void Tick(Time now) { m_->Tick(now, out_); }
  void Open(Time now) { m_->Open(now, out_); }
  // Writes n stream bytes (Pattern of their sequence numbers).
  void Write(std::uint32_t n, Time now) {
    m_->Write(PatternBytes((m_->Data().LastByteWritten + 1).Raw(), n), now, out_);
  }
  std::vector<std::uint8_t> Read(std::size_t n) {
    std::vector<std::uint8_t> buf(n);
    buf.resize(m_->Read(buf, out_));
    return buf;
  }
  void Shutdown(int direction, Time now) { m_->Shutdown(direction, now, out_); }
  void Abort() { m_->Abort(out_); }
  void Reset() { m_->Reset(out_); }
  void Tahoe() { m_->SetCongestionControl(tcp::CongestionControl::Tahoe); }

  // The segments produced since the last call, decoded (each checksum verified).
  std::vector<wire::TcpPacket> Sent() {
    std::vector<wire::TcpPacket> segs;
    const MachineData& d = m_->Data();
    for (const ip::PacketBuffer& bytes : out_.Segments) {
      auto seg =
          wire::UnmarshalTcpPacket(bytes.Transport(), util::Addr::V4(d.Id.LocalIPAddress).As4(),
                                   util::Addr::V4(d.Id.RemoteIPAddress).As4(), bytes.Block());
      EXPECT_TRUE(seg.has_value()) << "a segment with a wrong checksum or header";
      if (!seg) continue;
      EXPECT_EQ(seg->Header.SrcPort, d.Id.LocalPort);
      EXPECT_EQ(seg->Header.DstPort, d.Id.RemotePort);
      segs.push_back(std::move(*seg));
    }
    out_.Segments.clear();
    return segs;
  }
  std::vector<Wire> SentWires() { return WiresOf(Sent()); }
  // The events reported since the last call.
  std::vector<Event> Events() { return std::exchange(out_.Events, {}); }
  // What the shell prints for the events reported since the last call.
  std::vector<std::string> Texts() {
    std::vector<std::string> texts;
    for (const Event& e : Events()) {
      if (auto t = shell::EventText(e)) texts.push_back(*t);
    }
    return texts;
  }
  // Whether the last arrival's answer was an acknowledgement that may wait for the end of a
  // batch of arrivals (sent last among the segments of that arrival).
  bool AckOwed() const { return owed_; }
  // Whether an input since the last call asked to wake waiting calls.
  bool Woken() { return std::exchange(out_.Wake, false); }

 private:
  std::unique_ptr<Machine> m_;
  tcp::Outbox out_;
  bool owed_ = false;
};

inline const tcp::SocketIdentifier kId{kLocalIP, kLocalPort, kRemoteIP, kRemotePort};
inline const tcp::SocketIdentifier kPeerId{kRemoteIP, kRemotePort, kLocalIP, kLocalPort};

// A machine of `id` in `state`, reached through its inputs: the next byte it sends is
// `next_seq` (nothing written yet) and the next byte it expects is `ack_n`. SYN_SENT and
// SYN_RECEIVED are not opened yet (Open sends the SYN or SYN+ACK); ESTABLISHED went through a
// client's handshake; CLOSED is an aborted opening.
inline Endpoint Make(SocketState state, std::uint32_t next_seq = 1000, std::uint32_t ack_n = 5000,
                     const tcp::SocketIdentifier& id = kId) {
  switch (state) {
    case SocketState::SynSent:
      return Endpoint(std::unique_ptr<Machine>(new Machine(Machine::Connecting(id, next_seq))));
    case SocketState::SynReceived:
      return Endpoint(
          std::unique_ptr<Machine>(new Machine(Machine::Answering(id, next_seq, ack_n - 1))));
    case SocketState::Established: {
      Endpoint e(std::unique_ptr<Machine>(new Machine(Machine::Connecting(id, next_seq - 1))));
      e.Open(t0);
      wire::TcpPacket synack = Seg(wire::kSynAck, ack_n - 1, next_seq);
      synack.Header.SrcPort = id.RemotePort;
      synack.Header.DstPort = id.LocalPort;
      e.Arrive(synack, t0);
      EXPECT_EQ(e.State(), SocketState::Established);
      e.Sent();
      e.Events();
      e.Woken();
      return e;
    }
    case SocketState::Closed: {
      Endpoint e = Make(SocketState::SynSent, next_seq, ack_n, id);
      e.Abort();
      e.Events();
      e.Woken();
      return e;
    }
    default:
      ADD_FAILURE() << "Make: not a starting state";
      return Make(SocketState::SynSent, next_seq, ack_n, id);
  }
}

// Two connected ESTABLISHED ends: A (10.0.0.1:9999) sends from a, B (10.0.0.2:4000) from b.
struct Pair {
  Endpoint A;
  Endpoint B;
};

inline Pair MakePair(std::uint32_t a, std::uint32_t b) {
  return {Make(SocketState::Established, a, b), Make(SocketState::Established, b, a, kPeerId)};
}

// Hands everything `from` sent to `to` at `now`; returns what was carried.
inline std::vector<Wire> Carry(Endpoint& from, Endpoint& to, Time now) {
  const std::vector<wire::TcpPacket> segs = from.Sent();
  for (const auto& s : segs) to.Arrive(s, now);
  return WiresOf(segs);
}

}  // namespace machinetest
