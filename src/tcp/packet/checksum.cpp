#include "tcp/packet/checksum.hpp"

#include <bit>
#include <cstring>

namespace packet {

namespace {

// One's-complement sum of the bytes taken as 16-bit words in host order; the sum is
// byte-order independent, so the caller swaps once at the end on little-endian hosts.
// `n` is even except possibly for the last call.
std::uint64_t sumHostOrder(const std::uint8_t* p, std::size_t n, std::uint64_t acc) {
  while (n >= 8) {
    std::uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + 4, 4);
    acc += a;
    acc += b;
    p += 8;
    n -= 8;
  }
  while (n >= 2) {
    std::uint16_t w;
    std::memcpy(&w, p, 2);
    acc += w;
    p += 2;
    n -= 2;
  }
  if (n == 1) {
    // The odd byte is the high byte of a zero-padded big-endian word.
    const std::uint8_t pad[2] = {p[0], 0};
    std::uint16_t w;
    std::memcpy(&w, pad, 2);
    acc += w;
  }
  return acc;
}

std::uint16_t fold(std::uint64_t acc) {
  while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
  auto s = static_cast<std::uint16_t>(acc);
  if constexpr (std::endian::native == std::endian::little) {
    s = static_cast<std::uint16_t>((s >> 8) | (s << 8));
  }
  return s;
}

}  // namespace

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
  std::uint64_t acc = sumHostOrder(front, sizeof front, 0);
  acc = sumHostOrder(payload.data(), payload.size(), acc);
  return static_cast<std::uint16_t>(~fold(acc));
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
  std::uint64_t acc = sumHostOrder(pseudo, sizeof pseudo, 0);
  acc = sumHostOrder(segment.data(), segment.size(), acc);
  // A correct checksum makes the whole sum all ones.
  return fold(acc) == 0xFFFF;
}

}  // namespace packet
