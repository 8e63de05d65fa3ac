/*
 * Computes and verifies TCP checksums by running the pseudo-header and the segment's bytes through
 * one accumulator.
 */
#include "wire/tcp_checksum.hpp"

#include "wire/checksum.hpp"

namespace wire {

std::uint16_t ComputeTCPChecksum(const TCPHeaderFields& header, const Addr4& src, const Addr4& dst,
                                 std::span<const std::uint8_t> payload) {
  std::uint8_t encoded[kTcpHeaderLen];
  EncodeHeader(header, encoded);
  // The innermost call runs first. The pseudo-header's 12 bytes and the header's 20 are even
  // lengths; the payload may be odd and so has to be summed last.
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
