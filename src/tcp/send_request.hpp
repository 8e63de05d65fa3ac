#pragma once
// One finished segment on its way to the IP layer.

#include <cstdint>
#include <vector>

#include "util/netaddr.hpp"

namespace tcp {

struct SendPacketRequest {
  util::Addr Dest;
  int Proto = 6;
  int TTL = 16;
  std::vector<std::uint8_t> Payload;  // the marshalled segment
};

}  // namespace tcp
