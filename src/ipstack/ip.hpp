#pragma once
// A packet inside the node, and the conversions between datagram bytes and packets.

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "ipv4header/ipv4header.hpp"
#include "util/error.hpp"
#include "util/netaddr.hpp"

namespace ipstack {

class Interface;

// RFC 1071 one's-complement sum folded to 16 bits, starting at `initial` (not complemented).
std::uint16_t OnesComplementSum(std::span<const std::uint8_t> bytes, std::uint32_t initial);
// The complement of the sum with initial value 0.
std::uint16_t ComputeChecksum(std::span<const std::uint8_t> bytes);

struct IPPacket {
  bool FromHere = false;
  Interface* FromInterface = nullptr;
  ipv4header::IPv4Header Header;
  // Payload is a view into Storage (the datagram's receive buffer, or the data handed to
  // NewPacket); whoever keeps the payload beyond the packet keeps Storage too.
  std::shared_ptr<const void> Storage;
  std::span<const std::uint8_t> Payload;

  int TotalSize() const { return ipv4header::HeaderLen + static_cast<int>(Payload.size()); }
  // Fills TotalLen and Checksum; error "Error marshalling header".
  std::pair<std::vector<std::uint8_t>, util::Error> Marshal();
};

// Checks and wraps one received datagram (bytes of exactly that datagram; `storage` owns them).
std::pair<std::unique_ptr<IPPacket>, util::Error> ParsePacket(Interface* iface,
                                                              std::span<const std::uint8_t> bytes,
                                                              std::shared_ptr<const void> storage);

std::unique_ptr<IPPacket> NewPacket(util::Addr src, util::Addr dst, int protocol,
                                    std::vector<std::uint8_t> data);

}  // namespace ipstack
