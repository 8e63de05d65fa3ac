#pragma once
// One finished segment on its way to the IP layer.

#include <cstdint>

#include "ip/packet.hpp"
#include "util/netaddr.hpp"

namespace tcp {

// Every segment of the classic profile leaves with this TTL (the standard profile's:
// kStandardTtl).
inline constexpr std::uint8_t kSegmentTtl = 16;

struct SendPacketRequest {
  util::Addr Dest;
  ip::PacketBuffer Payload;  // the marshalled segment, with room for the IP header
  std::uint8_t Ttl = kSegmentTtl;
};

}  // namespace tcp
