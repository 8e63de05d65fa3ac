#pragma once
// The UDP datagram codec (RFC 768): an 8-byte header and the checksum over the IPv4
// pseudo-header. Parsing checks everything once up front; the codec holds no state.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "util/netaddr.hpp"
#include "util/result.hpp"

namespace wire {

inline constexpr int kUdpProtocol = 17;
inline constexpr std::size_t kUdpHeaderLen = 8;

struct UdpDatagram {
  std::uint16_t SrcPort = 0;
  std::uint16_t DstPort = 0;
  std::span<const std::uint8_t> Payload;  // a view into the parsed bytes
};

// Why a datagram was refused; the error's text says it in words.
enum class UdpParseError { Short, BadLength, NotIPv4, BadChecksum };

// Parses the IPv4 payload `bytes` of a datagram from `src` to `dst`. A checksum of zero means
// the sender computed none.
util::Result<UdpDatagram> ParseUdp(std::span<const std::uint8_t> bytes, const util::Addr& src,
                                   const util::Addr& dst);

// The datagram's bytes with its checksum (a computed zero is sent as 0xffff, RFC 768).
std::vector<std::uint8_t> EncodeUdp(std::uint16_t src_port, std::uint16_t dst_port,
                                    const util::Addr& src, const util::Addr& dst,
                                    std::span<const std::uint8_t> payload);

}  // namespace wire
