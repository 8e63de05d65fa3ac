#include "tcp/segment_builder.hpp"

#include <algorithm>
#include <chrono>

#include "util/clock.hpp"
#include "util/netaddr.hpp"
#include "wire/tcp_segment.hpp"

namespace tcp {

namespace {

void FillChecksum(const MachineData& conn, wire::TcpPacket& p) {
  p.Header.Checksum = 0;
  std::vector<std::uint8_t> with_options;
  std::span<const std::uint8_t> summed = p.Payload;
  // The options are summed as the start of the segment's data.
  if (p.Options.Len) {
    with_options.assign(p.Options.View().begin(), p.Options.View().end());
    with_options.insert(with_options.end(), p.Payload.begin(), p.Payload.end());
    summed = with_options;
  } else if (p.Mss) {
    const auto option = wire::MssOption(*p.Mss);
    with_options.assign(option.begin(), option.end());
    with_options.insert(with_options.end(), p.Payload.begin(), p.Payload.end());
    summed = with_options;
  }
  p.Header.Checksum =
      wire::ComputeTCPChecksum(p.Header, util::Addr::V4(conn.Id.LocalIPAddress).As4(),
                               util::Addr::V4(conn.Id.RemoteIPAddress).As4(), summed);
}

}  // namespace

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

}  // namespace

wire::TcpPacket CreateTCPPacket(MachineData& conn, Seq seq, std::uint8_t flags,
                                std::span<const std::uint8_t> payload,
                                std::shared_ptr<const void> storage,
                                const wire::OptionBytes* options) {
  const std::uint32_t window = conn.RcvWnd();
  conn.RcvWndSent = window;
  wire::TcpPacket p;
  p.Header.SrcPort = conn.Id.LocalPort;
  p.Header.DstPort = conn.Id.RemotePort;
  p.Header.SeqNum = seq.Raw();
  p.Header.AckNum = conn.AckField().Raw();
  p.Header.DataOffset = wire::kTcpHeaderLen;
  p.Header.Flags = flags;
  p.Header.WindowSize = WindowField(conn, window, flags);
  if (conn.Standard() && !(flags & wire::kSyn)) {
    p.Options = options ? *options : SegmentOptions(conn);
    p.Header.DataOffset = static_cast<std::uint8_t>(wire::kTcpHeaderLen + p.Options.Len);
  }
  p.Storage = std::move(storage);
  p.Payload = payload;
  FillChecksum(conn, p);
  return p;
}

wire::TcpPacket CreateTCPPacketWithFlags(MachineData& conn, Seq seq, std::uint8_t flags,
                                         std::optional<Seq> ack) {
  wire::TcpPacket p = CreateTCPPacket(conn, seq, flags);
  if (ack) {
    p.Header.AckNum = ack->Raw();
    FillChecksum(conn, p);
  }
  return p;
}

wire::TcpPacket CreateHandshakePacket(MachineData& conn, bool answering) {
  wire::TcpPacket p = CreateTCPPacket(conn, conn.Iss, answering ? wire::kSynAck : wire::kSyn);
  if (conn.Standard()) {
    // RFC 7323 and RFC 2018: a SYN offers every option; a SYN+ACK only those the SYN offered.
    const NegotiatedOptions& n = conn.Std.Opt;
    wire::TcpOptions o;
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
    p.Options = wire::EncodeOptions(o);
    p.Header.DataOffset = static_cast<std::uint8_t>(wire::kTcpHeaderLen + p.Options.Len);
    FillChecksum(conn, p);
  } else if (conn.StandardPeer && answering) {
    p.Mss = kMaxSegmentPayload;
    p.Header.DataOffset = wire::kTcpHeaderLen + wire::kMssOptionLen;
    FillChecksum(conn, p);
  }
  return p;
}

void Queue(Outbox& out, const wire::TcpPacket& p) {
  out.Segments.push_back(wire::MarshalTcpPacket(p));
}

void QueueAck(MachineData& conn, Outbox& out) {
  Queue(out, CreateTCPPacket(conn, conn.SndNxt, AckFlags(conn)));
}

}  // namespace tcp
