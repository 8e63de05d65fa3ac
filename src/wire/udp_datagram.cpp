/*
 * Parses and builds UDP datagrams over IPv4, keeping no state between calls. ParseUdp refuses bad
 * input in a fixed order, each check making the next reads valid, and returns a view of the
 * payload without copying it. EncodeUdp builds a new buffer and fills in the checksum last, using
 * the same summing helper.
 */
#include "wire/udp_datagram.hpp"

#include <algorithm>

#include "util/byteorder.hpp"
#include "wire/checksum.hpp"

namespace wire {

namespace {

constexpr std::size_t kOffSrcPort = 0;
constexpr std::size_t kOffDstPort = 2;
constexpr std::size_t kOffLength = 4;
constexpr std::size_t kOffChecksum = 6;

// The one's-complement sum of the pseudo-header and the datagram `bytes`.
std::uint16_t SumWithPseudoHeader(std::span<const std::uint8_t> bytes, const util::Addr& src,
                                  const util::Addr& dst) {
  return wire::FoldChecksum(wire::AccumulateChecksum(
      bytes, wire::AccumulatePseudoHeader(src.As4(), dst.As4(), kUdpProtocol, bytes.size())));
}

}  // namespace

util::Result<UdpDatagram> ParseUdp(std::span<const std::uint8_t> bytes, const util::Addr& src,
                                   const util::Addr& dst) {
  const auto refuse = [](UdpParseError code, std::string why) {
    return util::Unexpected(util::Error(code, std::move(why)));
  };
  if (bytes.size() < kUdpHeaderLen) {
    return refuse(UdpParseError::Short, "datagram of " + std::to_string(bytes.size()) +
                                            " bytes is shorter than its header");
  }
  const std::size_t length = util::LoadBE16(bytes.data() + kOffLength);
  // The field may be smaller than what arrived but not larger. With 30 bytes received and a length
  // of 20, the last 10 are left out of both the checksum and the payload, which is then 12 bytes.
  if (length < kUdpHeaderLen || length > bytes.size()) {
    return refuse(UdpParseError::BadLength, "length field " + std::to_string(length) +
                                                " does not fit the " +
                                                std::to_string(bytes.size()) + " bytes received");
  }
  const auto datagram = bytes.first(length);
  // Tested before the checksum because the pseudo-header is built from As4() of both addresses; it
  // applies even when the sender computed no checksum.
  if (!src.Is4() || !dst.Is4()) return refuse(UdpParseError::NotIPv4, "not an IPv4 datagram");
  if (util::LoadBE16(bytes.data() + kOffChecksum) != 0 &&
      SumWithPseudoHeader(datagram, src, dst) != 0xffff) {
    return refuse(UdpParseError::BadChecksum, "bad checksum");
  }
  // The payload points into `bytes`, so the caller must keep that buffer alive while using the
  // result. A length of exactly 8 gives an empty payload.
  return UdpDatagram{util::LoadBE16(bytes.data() + kOffSrcPort),
                     util::LoadBE16(bytes.data() + kOffDstPort), datagram.subspan(kUdpHeaderLen)};
}

std::vector<std::uint8_t> EncodeUdp(std::uint16_t src_port, std::uint16_t dst_port,
                                    const util::Addr& src, const util::Addr& dst,
                                    std::span<const std::uint8_t> payload) {
  // The vector starts zeroed, so the checksum field counts as zero in the sum below.
  std::vector<std::uint8_t> out(kUdpHeaderLen + payload.size());
  util::StoreBE16(out.data() + kOffSrcPort, src_port);
  util::StoreBE16(out.data() + kOffDstPort, dst_port);
  // The field has 16 bits, so it matches the buffer only for payloads up to 65527 bytes.
  util::StoreBE16(out.data() + kOffLength, static_cast<std::uint16_t>(out.size()));
  if (!payload.empty()) std::copy(payload.begin(), payload.end(), out.begin() + kUdpHeaderLen);
  std::uint16_t sum = static_cast<std::uint16_t>(~SumWithPseudoHeader(out, src, dst));
  // In one's-complement arithmetic 0xffff also stands for zero, so the receiver's sum still comes
  // to 0xffff.
  if (sum == 0) sum = 0xffff;  // zero on the wire means "no checksum"
  util::StoreBE16(out.data() + kOffChecksum, sum);
  return out;
}

}  // namespace wire
