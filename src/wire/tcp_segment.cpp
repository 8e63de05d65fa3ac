#include "wire/tcp_segment.hpp"

#include <algorithm>
#include <cstring>

#include "util/byteorder.hpp"
#include "wire/checksum.hpp"

namespace wire {

namespace {

using util::LoadBE16;
using util::LoadBE32;
using util::StoreBE16;
using util::StoreBE32;

}  // namespace

void EncodeHeader(const TCPHeaderFields& h, std::uint8_t* out) {
  StoreBE16(out, h.SrcPort);
  StoreBE16(out + 2, h.DstPort);
  StoreBE32(out + 4, h.SeqNum);
  StoreBE32(out + 8, h.AckNum);
  out[12] = static_cast<std::uint8_t>((h.DataOffset / 4) << 4);
  out[13] = h.Flags;
  StoreBE16(out + 14, h.WindowSize);
  StoreBE16(out + 16, h.Checksum);
  StoreBE16(out + 18, 0);  // urgent pointer
}

std::array<std::uint8_t, kMssOptionLen> MssOption(std::uint16_t mss) {
  return {kOptionMss, kMssOptionLen, static_cast<std::uint8_t>(mss >> 8),
          static_cast<std::uint8_t>(mss)};
}

std::vector<std::uint8_t> MarshalTcpPacket(const TcpPacket& p) {
  const std::size_t header = kTcpHeaderLen + (p.Options.Len ? p.Options.Len
                                              : p.Mss       ? kMssOptionLen
                                                            : 0);
  std::vector<std::uint8_t> out(header + p.Payload.size());
  EncodeHeader(p.Header, out.data());
  if (p.Options.Len) {
    std::memcpy(out.data() + kTcpHeaderLen, p.Options.Bytes.data(), p.Options.Len);
  } else if (p.Mss) {
    const auto option = MssOption(*p.Mss);
    std::memcpy(out.data() + kTcpHeaderLen, option.data(), option.size());
  }
  if (!p.Payload.empty()) std::memcpy(out.data() + header, p.Payload.data(), p.Payload.size());
  return out;
}

namespace {

// The MSS option among `options` (RFC 9293 3.1: kind 0 ends the list, kind 1 is one byte of
// padding, every other kind has a length byte). A malformed list yields what was read before.
std::optional<std::uint16_t> FindMss(std::span<const std::uint8_t> options) {
  std::size_t i = 0;
  while (i < options.size()) {
    const std::uint8_t kind = options[i];
    if (kind == 0) break;
    if (kind == 1) {
      ++i;
      continue;
    }
    if (i + 1 >= options.size()) break;
    const std::size_t len = options[i + 1];
    if (len < 2 || i + len > options.size()) break;
    if (kind == kOptionMss && len == kMssOptionLen) return LoadBE16(options.data() + i + 2);
    i += len;
  }
  return std::nullopt;
}

}  // namespace

std::optional<TcpPacket> UnmarshalTcpPacket(std::span<const std::uint8_t> bytes,
                                            std::shared_ptr<const void> storage) {
  if (bytes.size() < kTcpHeaderLen) return std::nullopt;
  const std::uint8_t* b = bytes.data();
  TcpPacket p;
  p.Header.SrcPort = LoadBE16(b);
  p.Header.DstPort = LoadBE16(b + 2);
  p.Header.SeqNum = LoadBE32(b + 4);
  p.Header.AckNum = LoadBE32(b + 8);
  p.Header.DataOffset = static_cast<std::uint8_t>((b[12] >> 4) * 4);
  p.Header.Flags = b[13];
  p.Header.WindowSize = LoadBE16(b + 14);
  p.Header.Checksum = LoadBE16(b + 16);
  const std::size_t off = p.Header.DataOffset;
  if (off < kTcpHeaderLen || off > bytes.size()) return std::nullopt;
  p.Storage = std::move(storage);
  p.Payload = bytes.subspan(off);
  if (off > kTcpHeaderLen) {
    const std::span<const std::uint8_t> options = bytes.subspan(kTcpHeaderLen, off - kTcpHeaderLen);
    p.Mss = FindMss(options);
    std::copy(options.begin(), options.end(), p.Options.Bytes.begin());
    p.Options.Len = static_cast<std::uint8_t>(options.size());
  }
  return p;
}

std::uint16_t ComputeTCPChecksum(const TCPHeaderFields& header, const Addr4& src, const Addr4& dst,
                                 std::span<const std::uint8_t> payload) {
  std::uint8_t encoded[kTcpHeaderLen];
  EncodeHeader(header, encoded);
  const std::uint64_t acc = wire::AccumulateChecksum(
      payload, wire::AccumulateChecksum(
                   encoded, wire::AccumulatePseudoHeader(src, dst, kTcpProtocol,
                                                         kTcpHeaderLen + payload.size())));
  return static_cast<std::uint16_t>(~wire::FoldChecksum(acc));
}

bool VerifyTCPSegment(std::span<const std::uint8_t> segment, const Addr4& src, const Addr4& dst) {
  // A correct checksum makes the whole sum all ones.
  return wire::FoldChecksum(wire::AccumulateChecksum(
             segment, wire::AccumulatePseudoHeader(src, dst, kTcpProtocol, segment.size()))) ==
         0xFFFF;
}

}  // namespace wire
