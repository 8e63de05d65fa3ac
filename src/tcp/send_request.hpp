#pragma once
// One finished segment on its way to the IP layer.

#include <cstdint>
#include <vector>

#include "util/netaddr.hpp"

namespace tcp {

// Every segment leaves with this TTL.
inline constexpr std::uint8_t kSegmentTtl = 16;

struct SendPacketRequest {
  util::Addr Dest;
  std::vector<std::uint8_t> Payload;  // the marshalled segment
};

}  // namespace tcp
