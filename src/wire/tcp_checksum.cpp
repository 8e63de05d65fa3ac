#include "wire/tcp_checksum.hpp"

#include "wire/checksum.hpp"

namespace packet {

std::uint16_t ComputeTCPChecksum(const TCPHeaderFields& header, const Addr4& src, const Addr4& dst,
                                 std::span<const std::uint8_t> payload) {
  std::uint8_t encoded[kTcpHeaderLen];
  EncodeHeader(header, encoded);
  const std::uint64_t acc = checksum::Accumulate(
      payload,
      checksum::Accumulate(encoded, checksum::AccumulatePseudoHeader(
                                        src, dst, kTcpProtocol, kTcpHeaderLen + payload.size())));
  return static_cast<std::uint16_t>(~checksum::Fold(acc));
}

bool VerifyTCPSegment(std::span<const std::uint8_t> segment, const Addr4& src, const Addr4& dst) {
  // A correct checksum makes the whole sum all ones.
  return checksum::Fold(checksum::Accumulate(
             segment, checksum::AccumulatePseudoHeader(src, dst, kTcpProtocol, segment.size()))) ==
         0xFFFF;
}

}  // namespace packet
