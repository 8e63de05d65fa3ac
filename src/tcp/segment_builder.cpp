#include "tcp/segment_builder.hpp"

#include <algorithm>
#include <chrono>

#include "util/clock.hpp"
#include "util/netaddr.hpp"
#include "wire/tcp_segment.hpp"

namespace tcp {

std::uint8_t AckFlags(const MachineData& conn) {
  const bool fin_out = conn.FinSent && !conn.FinAcked && conn.SndNxt == conn.FinSeq;
  return fin_out ? wire::kFinAck : wire::kAck;
}

wire::OptionBytes SegmentOptions(const MachineData& conn) {
  if (!conn.Standard()) return {};
  wire::TcpOptions o;
  if (conn.Std.Opt.Timestamps)
    o.Ts = wire::Timestamps{TimestampOf(conn.Std.Now), conn.Std.TsRecent};
  if (conn.Std.Opt.Sack) {
    for (const wire::SackBlock& b : conn.Std.Blocks.Blocks()) o.AddSack(b);
  }
  return wire::EncodeOptions(o);
}

namespace {

// The window field: in the standard profile scaled, and never more than 16 bits can say (an
// unscaled SYN announces at most 65535, RFC 7323 2.2).
std::uint16_t WindowField(const MachineData& conn, std::uint32_t window, std::uint8_t flags) {
  if (!conn.Standard()) return static_cast<std::uint16_t>(window);
  const std::uint32_t scaled = (flags & wire::kSyn) ? window : window >> conn.Std.Opt.RcvShift;
  return static_cast<std::uint16_t>(std::min<std::uint32_t>(scaled, 0xFFFF));
}

// A segment without data: `h` with `options`, in a buffer of its own.
ip::PacketBuffer Build(const MachineData& conn, const wire::TCPHeaderFields& h,
                       std::span<const std::uint8_t> options) {
  ip::PacketBuffer buffer(wire::kTcpHeaderLen + options.size());
  Seal(conn, h, options, buffer.Transport());
  return buffer;
}

}  // namespace

wire::TCPHeaderFields SegmentHeader(MachineData& conn, Seq seq, std::uint8_t flags) {
  const std::uint32_t window = conn.RcvWnd();
  conn.RcvWndSent = window;
  wire::TCPHeaderFields h;
  h.SrcPort = conn.Id.LocalPort;
  h.DstPort = conn.Id.RemotePort;
  h.SeqNum = seq.Raw();
  h.AckNum = conn.AckField().Raw();
  h.Flags = flags;
  h.WindowSize = WindowField(conn, window, flags);
  return h;
}

void Seal(const MachineData& conn, const wire::TCPHeaderFields& h,
          std::span<const std::uint8_t> options, std::span<std::uint8_t> segment) {
  wire::EncodeTcpSegment(h, options, util::Addr::V4(conn.Id.LocalIPAddress).As4(),
                         util::Addr::V4(conn.Id.RemoteIPAddress).As4(), segment);
}

ip::PacketBuffer CreateTCPPacket(MachineData& conn, Seq seq, std::uint8_t flags,
                                 std::optional<Seq> ack) {
  wire::TCPHeaderFields h = SegmentHeader(conn, seq, flags);
  if (ack) h.AckNum = ack->Raw();
  const wire::OptionBytes options = SegmentOptions(conn);
  return Build(conn, h, options.View());
}

ip::PacketBuffer CreateHandshakePacket(MachineData& conn, bool answering) {
  const wire::TCPHeaderFields h =
      SegmentHeader(conn, conn.Iss, answering ? wire::kSynAck : wire::kSyn);
  wire::TcpOptions o;
  if (conn.Standard()) {
    // RFC 7323 and RFC 2018: a SYN offers every option; a SYN+ACK only those the SYN offered.
    const NegotiatedOptions& n = conn.Std.Opt;
    o.Mss = kMaxSegmentPayload;
    if (!answering || n.Sack) o.SackPermitted = true;
    if (!answering || n.Timestamps) {
      o.Ts = wire::Timestamps{TimestampOf(conn.Std.Now), answering ? conn.Std.TsRecent : 0};
    }
    if (!answering) {
      o.WindowShift = WindowShiftFor(conn.ReceiveBuffer.Len());
    } else if (n.WindowScale) {
      o.WindowShift = n.RcvShift;
    }
  } else if (conn.StandardPeer && answering) {
    o.Mss = kMaxSegmentPayload;
  }
  const wire::OptionBytes options = wire::EncodeOptions(o);
  return Build(conn, h, options.View());
}

void QueueAck(MachineData& conn, Outbox& out) {
  out.Segments.push_back(CreateTCPPacket(conn, conn.SndNxt, AckFlags(conn)));
}

}  // namespace tcp
