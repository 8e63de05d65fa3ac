/*
 * Writes and reads TCP segments in wire form, with one checksum helper serving both directions.
 * Encoding fills the header around a payload already in the buffer and stores the checksum last,
 * since it covers every other byte. Decoding checks lengths, then the checksum, and only then
 * fills a TcpPacket, whose payload is a view while its options are copied.
 */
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

constexpr std::size_t kOffSrcPort = 0;
constexpr std::size_t kOffDstPort = 2;
constexpr std::size_t kOffSeq = 4;
constexpr std::size_t kOffAck = 8;
constexpr std::size_t kOffDataOffset = 12;  // the high nibble, in 32-bit words
constexpr std::size_t kOffFlags = 13;
constexpr std::size_t kOffWindow = 14;
constexpr std::size_t kOffChecksum = 16;
constexpr std::size_t kOffUrgent = 18;
constexpr std::size_t kOffOptions = 20;

// The one's-complement sum of the pseudo-header and the segment `bytes`.
std::uint16_t SumWithPseudoHeader(std::span<const std::uint8_t> bytes, const Addr4& src,
                                  const Addr4& dst) {
  // The span's size enters the pseudo-header as the TCP length, so `bytes` must be exactly one
  // segment, with nothing behind it.
  return FoldChecksum(
      AccumulateChecksum(bytes, AccumulatePseudoHeader(src, dst, kTcpProtocol, bytes.size())));
}

// The first MSS option among `options`.
std::optional<std::uint16_t> FindMss(std::span<const std::uint8_t> options) {
  std::optional<std::uint16_t> mss;
  ForEachOption(options, [&mss](std::uint8_t kind, std::span<const std::uint8_t> value) {
    // The `!mss` test makes the first well-formed option win; in ParseOptions a later one
    // overwrites it.
    if (!mss && kind == kOptionMss && value.size() + 2 == kMssOptionLen) {
      mss = LoadBE16(value.data());
    }
  });
  return mss;
}

}  // namespace

void EncodeTcpSegment(const TCPHeaderFields& h, std::span<const std::uint8_t> options,
                      const Addr4& src, const Addr4& dst, std::span<std::uint8_t> segment) {
  std::uint8_t* b = segment.data();
  StoreBE16(b + kOffSrcPort, h.SrcPort);
  StoreBE16(b + kOffDstPort, h.DstPort);
  StoreBE32(b + kOffSeq, h.SeqNum);
  StoreBE32(b + kOffAck, h.AckNum);
  // With 4 option bytes this is 24 / 4 = 6 words, stored as 0x60. The division drops any
  // remainder, hence the need for a multiple of four.
  b[kOffDataOffset] = static_cast<std::uint8_t>(((kTcpHeaderLen + options.size()) / 4) << 4);
  b[kOffFlags] = h.Flags;
  StoreBE16(b + kOffWindow, h.WindowSize);
  // The field must be zero while the sum is taken, or whatever the buffer held there would be
  // counted.
  StoreBE16(b + kOffChecksum, 0);
  StoreBE16(b + kOffUrgent, 0);
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!options.empty()) std::memcpy(b + kOffOptions, options.data(), options.size());
  StoreBE16(b + kOffChecksum, static_cast<std::uint16_t>(~SumWithPseudoHeader(segment, src, dst)));
}

std::optional<TcpPacket> UnmarshalTcpPacket(std::span<const std::uint8_t> bytes, const Addr4& src,
                                            const Addr4& dst, std::shared_ptr<const void> storage) {
  if (bytes.size() < kTcpHeaderLen) return std::nullopt;
  const std::uint8_t* b = bytes.data();
  // A nibble of 6 gives 24 bytes. The largest, 15, gives 60, so at most 40 option bytes follow and
  // p.Options can hold them.
  const std::size_t off = static_cast<std::size_t>(b[kOffDataOffset] >> 4) * 4;
  if (off < kTcpHeaderLen || off > bytes.size()) return std::nullopt;
  // A correct checksum makes the whole sum all ones.
  if (SumWithPseudoHeader(bytes, src, dst) != 0xFFFF) return std::nullopt;
  TcpPacket p;
  p.Header.SrcPort = LoadBE16(b + kOffSrcPort);
  p.Header.DstPort = LoadBE16(b + kOffDstPort);
  p.Header.SeqNum = LoadBE32(b + kOffSeq);
  p.Header.AckNum = LoadBE32(b + kOffAck);
  p.Header.DataOffset = static_cast<std::uint8_t>(off);
  p.Header.Flags = b[kOffFlags];
  p.Header.WindowSize = LoadBE16(b + kOffWindow);
  p.Header.Checksum = LoadBE16(b + kOffChecksum);
  // Sharing ownership here lets the Payload view below outlive the caller's own reference to the
  // buffer.
  p.Storage = std::move(storage);
  p.Payload = bytes.subspan(off);
  if (off > kTcpHeaderLen) {
    const std::span<const std::uint8_t> options = bytes.subspan(kOffOptions, off - kOffOptions);
    p.Mss = FindMss(options);
    std::copy(options.begin(), options.end(), p.Options.Bytes.begin());
    p.Options.Len = static_cast<std::uint8_t>(options.size());
  }
  return p;
}

}  // namespace wire
