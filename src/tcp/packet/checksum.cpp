#include "tcp/packet/checksum.hpp"

#include <cstring>

#include "checksum/checksum.hpp"

namespace packet {

std::uint16_t ComputeTCPChecksum(const TCPHeaderFields& header, const Addr4& src, const Addr4& dst,
                                 std::span<const std::uint8_t> payload) {
  const std::size_t tcp_len = TcpHeaderLen + payload.size();
  std::uint8_t front[12 + TcpHeaderLen];
  std::memcpy(front, src.data(), 4);
  std::memcpy(front + 4, dst.data(), 4);
  front[8] = 0;
  front[9] = TcpProtocol;
  front[10] = static_cast<std::uint8_t>(tcp_len >> 8);
  front[11] = static_cast<std::uint8_t>(tcp_len);
  EncodeHeader(header, front + 12);
  const std::uint64_t acc = checksum::Accumulate(payload, checksum::Accumulate(front));
  return static_cast<std::uint16_t>(~checksum::Fold(acc));
}

bool VerifyTCPChecksum(const TCPHeaderFields& header, const Addr4& src, const Addr4& dst,
                       std::span<const std::uint8_t> payload) {
  TCPHeaderFields h = header;
  h.Checksum = 0;
  return ComputeTCPChecksum(h, src, dst, payload) == header.Checksum;
}

bool VerifyTCPSegment(std::span<const std::uint8_t> segment, const Addr4& src, const Addr4& dst) {
  std::uint8_t pseudo[12];
  std::memcpy(pseudo, src.data(), 4);
  std::memcpy(pseudo + 4, dst.data(), 4);
  pseudo[8] = 0;
  pseudo[9] = TcpProtocol;
  pseudo[10] = static_cast<std::uint8_t>(segment.size() >> 8);
  pseudo[11] = static_cast<std::uint8_t>(segment.size());
  // A correct checksum makes the whole sum all ones.
  return checksum::Fold(checksum::Accumulate(segment, checksum::Accumulate(pseudo))) == 0xFFFF;
}

}  // namespace packet
