// libFuzzer entry: the connection machine driven by a sequence of inputs decoded from the fuzz
// data: segments (any flags, numbers, windows, payloads), socket calls and time steps. Two
// set-ups: one machine against a scripted peer, and two machines wired together through a
// network that drops, repeats and reorders. After every step:
//   - the receiver never acknowledges or delivers bytes it has not got;
//   - the bytes delivered are exactly a prefix of what the peer wrote;
//   - the ring accounting holds (unread and unacknowledged bytes fit their rings, the send
//     numbers are in order) and every segment sent carries the bytes written at its numbers;
//   - a CLOSED connection holds no deadline.
// Every byte of either stream is a function of its sequence number, so content checks need no
// record of what was written.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "tcp/machine.hpp"
#include "util/netaddr.hpp"
#include "wire/tcp_segment.hpp"

namespace {

using tcp::Machine;
using tcp::Outbox;
using tcp::SocketIdentifier;
using tcp::SocketState;
using Time = util::Clock::time_point;

constexpr std::uint32_t kIPA = 0x0A000001;
constexpr std::uint32_t kIPB = 0x0A000002;
constexpr std::uint16_t kPortA = 40000;
constexpr std::uint16_t kPortB = 9999;
constexpr int kMaxSteps = 400;

#define CHECK(cond)                \
  do {                             \
    if (!(cond)) __builtin_trap(); \
  } while (0)

std::uint8_t Byte(std::uint32_t seq) {
  return static_cast<std::uint8_t>((seq * 2654435761u) >> 24);
}

std::vector<std::uint8_t> Bytes(std::uint32_t seq, std::uint32_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::uint32_t i = 0; i < n; ++i) v[i] = Byte(seq + i);
  return v;
}

std::unique_ptr<Machine> Connecting(const SocketIdentifier& id, std::uint32_t isn) {
  return std::unique_ptr<Machine>(new Machine(Machine::Connecting(id, isn)));
}

std::unique_ptr<Machine> Answering(const SocketIdentifier& id, std::uint32_t isn,
                                   std::uint32_t peer_isn) {
  return std::unique_ptr<Machine>(new Machine(Machine::Answering(id, isn, peer_isn)));
}

bool Synchronized(SocketState s) {
  return s != SocketState::SynSent && s != SocketState::SynReceived && s != SocketState::Closed;
}

// What one side of a connection has put into its stream, seen by the checks of the other.
struct StreamSent {
  std::optional<std::uint32_t> origin;  // sequence number of the stream's first byte
  // Ranges of the stream that went out in segments, as [start, end) offsets from origin.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  std::vector<std::uint64_t> fins;  // offsets at which a FIN went out

  void Sent(std::uint32_t seq, std::uint32_t len, bool fin) {
    if (!origin) return;
    std::uint32_t off = seq - *origin;
    if (off >= (1u << 30)) {  // starts before the stream: only its tail counts
      const std::uint32_t before = *origin - seq;
      if (before >= (1u << 30) || before > len) return;
      off = 0;
      len -= before;
    }
    if (len) ranges.push_back({off, std::uint64_t{off} + len});
    if (fin) fins.push_back(std::uint64_t{off} + len);
  }
  // The longest prefix of the stream covered by what went out.
  std::uint64_t Prefix() {
    std::sort(ranges.begin(), ranges.end());
    std::uint64_t p = 0;
    for (const auto& [s, e] : ranges) {
      if (s > p) break;
      p = std::max(p, e);
    }
    return p;
  }
  // The highest acknowledgement offset a receiver may send: the prefix, plus one for a FIN
  // right behind it.
  std::uint64_t MaxAck() {
    const std::uint64_t p = Prefix();
    return std::find(fins.begin(), fins.end(), p) != fins.end() ? p + 1 : p;
  }
};

// One machine, its outbox, and what the checks know of it.
struct Side {
  std::unique_ptr<Machine> m;
  Outbox out;
  std::uint64_t delivered = 0;  // bytes read so far
  std::uint32_t isn = 0;

  const tcp::MachineData& D() const { return m->Data(); }
};

// Checks every segment the side produced and returns them decoded (payloads owned).
std::vector<wire::TcpPacket> Collect(Side& s, StreamSent& own, StreamSent& peers) {
  std::vector<wire::TcpPacket> segs;
  const auto& d = s.D();
  // As at the end of the node's turn: the acknowledgement owed is built now.
  if (std::exchange(s.out.AckOwed, false)) {
    if (ip::PacketBuffer ack = s.m->OwedAck(); !ack.Empty()) s.out.Segments.push_back(ack);
  }
  for (const ip::PacketBuffer& bytes : s.out.Segments) {
    // The parse checks the checksum.
    std::optional<wire::TcpPacket> seg =
        wire::UnmarshalTcpPacket(bytes.Transport(), util::Addr::V4(d.Id.LocalIPAddress).As4(),
                                 util::Addr::V4(d.Id.RemoteIPAddress).As4(), bytes.Block());
    CHECK(seg.has_value());
    const auto& h = seg->Header;
    // Our own stream: what goes out is what was written at those numbers.
    for (std::size_t i = 0; i < seg->Payload.size(); ++i) {
      CHECK(seg->Payload[i] == Byte(h.SeqNum + static_cast<std::uint32_t>(i)));
    }
    if (own.origin && seg->Payload.size()) {
      const std::uint32_t end_off =
          h.SeqNum + static_cast<std::uint32_t>(seg->Payload.size()) - *own.origin;
      CHECK(end_off <= d.LastByteWritten.Raw() + 1 - *own.origin);
    }
    own.Sent(h.SeqNum, static_cast<std::uint32_t>(seg->Payload.size()),
             (h.Flags & wire::kFin) != 0);
    // The acknowledgement of the peer's stream never runs ahead of what the peer sent.
    if ((h.Flags & wire::kAck) && peers.origin) {
      const std::uint32_t off = h.AckNum - *peers.origin;
      CHECK(off < (1u << 30) && off <= peers.MaxAck());
    }
    segs.push_back(std::move(*seg));
  }
  s.out.Segments.clear();
  s.out.Events.clear();
  return segs;
}

void CheckState(Side& s, const StreamSent& peers) {
  const auto& d = s.D();
  if (s.m->State() == SocketState::Closed) CHECK(!s.m->NextDeadline().has_value());
  CHECK(s.m->UnreadBytes() <= tcp::kDefaultBufferSize);
  CHECK(s.m->SendBufferUsed() <= d.SendBuffer.Len());
  CHECK(d.InFlightBytes() <= tcp::kDefaultBufferSize + 1);
  if (peers.origin && s.m->Outcome() == tcp::OpenOutcome::Established) {
    // Bytes taken into the ring never run past what the peer sent.
    const std::uint32_t taken = d.RcvNxt.Raw() - *peers.origin;
    CHECK(taken < (1u << 30));
    CHECK(s.delivered + s.m->UnreadBytes() == taken);
  }
}

void Read(Side& s, std::size_t n, const StreamSent& peers) {
  std::vector<std::uint8_t> buf(n);
  const std::uint32_t got = s.m->Read(buf, s.out);
  CHECK(got <= n);
  CHECK(peers.origin || got == 0);
  for (std::uint32_t i = 0; i < got; ++i) {
    CHECK(buf[i] == Byte(*peers.origin + static_cast<std::uint32_t>(s.delivered + i)));
  }
  s.delivered += got;
}

void Write(Side& s, std::uint32_t n, Time now) {
  const std::uint32_t room = s.m->FreeSendRoom();
  const bool open = s.m->OutputOpen();
  const std::uint32_t before = s.D().LastByteWritten.Raw();
  const std::uint32_t taken = s.m->Write(Bytes(before + 1, n), now, s.out);
  CHECK(taken == (open ? std::min(n, room) : 0));
  CHECK(s.D().LastByteWritten.Raw() - before == taken);
}

// --- one machine against a scripted peer ----------------------------------------------------

void ScriptedPeer(FuzzedDataProvider& in) {
  const bool server = in.ConsumeBool();
  const std::uint32_t isn = in.ConsumeIntegral<std::uint32_t>();
  const std::uint32_t peer_isn = in.ConsumeIntegral<std::uint32_t>();
  const SocketIdentifier id{kIPA, kPortA, kIPB, kPortB};
  Side s;
  s.isn = isn;
  s.m = server ? Answering(id, isn, peer_isn) : Connecting(id, isn);
  StreamSent own, peers;
  own.origin = isn + 1;
  if (server) peers.origin = peer_isn + 1;
  Time now = Time(std::chrono::hours(1000));
  s.m->Open(now, s.out);
  Collect(s, own, peers);

  for (int step = 0; step < kMaxSteps && in.remaining_bytes() > 0; ++step) {
    const SocketState before = s.m->State();
    switch (in.ConsumeIntegralInRange(0, 7)) {
      case 0:
      case 1:
      case 2: {  // a segment from the peer
        wire::TcpPacket p;
        p.Header.SrcPort = kPortB;
        p.Header.DstPort = kPortA;
        p.Header.Flags = in.ConsumeBool() ? wire::kAck : in.ConsumeIntegral<std::uint8_t>();
        const std::uint32_t base = peers.origin ? *peers.origin : peer_isn + 1;
        const std::uint32_t off = in.ConsumeBool()
                                      ? in.ConsumeIntegral<std::uint32_t>()
                                      : static_cast<std::uint32_t>(
                                            in.ConsumeIntegralInRange<std::int32_t>(-3000, 140000));
        p.Header.SeqNum = (p.Header.Flags & wire::kSyn) ? peer_isn : base + off;
        const std::uint32_t ack_delta =
            static_cast<std::uint32_t>(in.ConsumeIntegralInRange<std::int32_t>(-3000, 70000));
        p.Header.AckNum =
            in.ConsumeBool() ? in.ConsumeIntegral<std::uint32_t>() : s.D().SndUna.Raw() + ack_delta;
        if (in.ConsumeBool()) p.Header.AckNum = s.D().SndNxt.Raw() + (in.ConsumeBool() ? 1 : 0);
        p.Header.WindowSize = in.ConsumeBool() ? 65535 : in.ConsumeIntegral<std::uint16_t>();
        p.Header.DataOffset = wire::kTcpHeaderLen;
        const std::uint32_t len = in.ConsumeIntegralInRange<std::uint32_t>(0, 1500);
        auto bytes = std::make_shared<std::vector<std::uint8_t>>(Bytes(p.Header.SeqNum, len));
        p.Payload = *bytes;
        p.Storage = std::move(bytes);
        if (!(p.Header.Flags & wire::kSyn)) {
          peers.Sent(p.Header.SeqNum, len, (p.Header.Flags & wire::kFin) != 0);
        }
        s.m->Segment(p, now, s.out);
        break;
      }
      case 3:
        Write(s, in.ConsumeIntegralInRange<std::uint32_t>(0, 70000), now);
        break;
      case 4:
        Read(s, in.ConsumeIntegralInRange<std::size_t>(0, 70000), peers);
        break;
      case 5:
        s.m->Shutdown(in.ConsumeIntegralInRange(1, 3), now, s.out);
        break;
      case 6:
        now += std::chrono::milliseconds(in.ConsumeIntegralInRange(0, 30000));
        s.m->Tick(now, s.out);
        break;
      case 7:
        if (in.ConsumeBool()) {
          s.m->Abort(s.out);
        } else {
          s.m->SetCongestionControl(in.ConsumeBool() ? tcp::CongestionControl::Tahoe
                                                     : tcp::CongestionControl::None);
        }
        break;
    }
    // A client learns where the peer's stream starts from the SYN+ACK it accepted.
    if (!peers.origin && before == SocketState::SynSent && Synchronized(s.m->State())) {
      peers.origin = s.D().RcvNxt.Raw();
      peers.ranges.clear();
      peers.fins.clear();
    }
    Collect(s, own, peers);
    CheckState(s, peers);
  }
}

// --- two machines wired together ------------------------------------------------------------

struct Wire {
  std::deque<wire::TcpPacket> queue;
};

void Pair(FuzzedDataProvider& in) {
  const SocketIdentifier ida{kIPA, kPortA, kIPB, kPortB};
  const SocketIdentifier idb{kIPB, kPortB, kIPA, kPortA};
  Side a, b;
  a.isn = in.ConsumeIntegral<std::uint32_t>();
  b.isn = in.ConsumeIntegral<std::uint32_t>();
  a.m = Connecting(ida, a.isn);
  StreamSent sa, sb;  // what a and b put into their streams
  sa.origin = a.isn + 1;
  sb.origin = b.isn + 1;
  Time now = Time(std::chrono::hours(1000));
  a.m->Open(now, a.out);
  std::vector<wire::TcpPacket> syn = Collect(a, sa, sb);
  CHECK(syn.size() == 1);
  b.m = Answering(idb, b.isn, syn[0].Header.SeqNum);
  b.m->Open(now, b.out);
  Wire ab, ba;
  for (auto& p : Collect(b, sb, sa)) ba.queue.push_back(std::move(p));

  for (int step = 0; step < kMaxSteps && in.remaining_bytes() > 0; ++step) {
    const bool to_b = in.ConsumeBool();
    Side& from = to_b ? a : b;
    Side& to = to_b ? b : a;
    Wire& w = to_b ? ab : ba;
    StreamSent& to_stream = to_b ? sb : sa;
    switch (in.ConsumeIntegralInRange(0, 9)) {
      case 0:
      case 1:
      case 2:  // deliver the next segment
        if (!w.queue.empty()) {
          to.m->Segment(w.queue.front(), now, to.out);
          w.queue.pop_front();
        }
        break;
      case 3:  // lose it
        if (!w.queue.empty()) w.queue.pop_front();
        break;
      case 4:  // repeat it later, or let a later one overtake it
        if (w.queue.size() >= 2) {
          if (in.ConsumeBool()) {
            w.queue.push_back(w.queue.front());
          } else {
            std::swap(w.queue[0], w.queue[1]);
          }
        }
        break;
      case 5:
        Write(from, in.ConsumeIntegralInRange<std::uint32_t>(0, 70000), now);
        break;
      case 6:
        Read(from, in.ConsumeIntegralInRange<std::size_t>(0, 70000), to_stream);
        break;
      case 7:
        from.m->Shutdown(in.ConsumeIntegralInRange(1, 3), now, from.out);
        break;
      case 8:
        now += std::chrono::milliseconds(in.ConsumeIntegralInRange(0, 30000));
        a.m->Tick(now, a.out);
        b.m->Tick(now, b.out);
        break;
      case 9:
        from.m->SetCongestionControl(in.ConsumeBool() ? tcp::CongestionControl::Tahoe
                                                      : tcp::CongestionControl::None);
        break;
    }
    for (auto& p : Collect(a, sa, sb)) ab.queue.push_back(std::move(p));
    for (auto& p : Collect(b, sb, sa)) ba.queue.push_back(std::move(p));
    // The network holds a bounded number of segments; the oldest are lost.
    while (ab.queue.size() > 256) ab.queue.pop_front();
    while (ba.queue.size() > 256) ba.queue.pop_front();
    CheckState(a, sb);
    CheckState(b, sa);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  if (in.ConsumeBool()) {
    Pair(in);
  } else {
    ScriptedPeer(in);
  }
  return 0;
}
