#pragma once
// A packet inside the node, and the conversions between datagram bytes and packets.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "util/error.hpp"
#include "util/netaddr.hpp"
#include "util/result.hpp"
#include "wire/ipv4_header.hpp"

namespace ip {

class Interface;

// Fixed errors of the packet conversions (compared by code).
enum class PacketErrorCode { InvalidChecksum, MarshalHeader, Cut };
extern const util::Error ErrInvalidChecksum;  // "Invalid checksum"
extern const util::Error ErrMarshalHeader;    // "Error marshalling header"
// A packet cut short; each such error of ParsePacket says what arrived, and compares equal.
extern const util::Error ErrCutPacket;

// The room a datagram the node makes keeps before its transport bytes: the IP layer writes its
// header there rather than copying header and bytes into a datagram of their own.
inline constexpr std::size_t kHeadroom = wire::kIpv4HeaderLen;

// The bytes of a datagram the node sends, made in place: kHeadroom bytes for the IP header,
// then the transport's bytes. One allocation, and nothing in it is zeroed: whoever makes it
// writes every transport byte.
class PacketBuffer {
 public:
  PacketBuffer() = default;
  explicit PacketBuffer(std::size_t transport_len)
      : block_(std::make_shared_for_overwrite<std::uint8_t[]>(kHeadroom + transport_len)),
        len_(transport_len) {}

  std::span<std::uint8_t> Transport() const { return {block_.get() + kHeadroom, len_}; }
  bool Empty() const { return block_ == nullptr; }
  // Another buffer with the same bytes, for a segment sent again while the first may still
  // wait in the turn's output.
  PacketBuffer Copy() const;

  // The IP layer's: the header's room, and the block that keeps both alive.
  std::uint8_t* Headroom() const { return block_.get(); }
  const std::shared_ptr<std::uint8_t[]>& Block() const { return block_; }

 private:
  std::shared_ptr<std::uint8_t[]> block_;
  std::size_t len_ = 0;
};

struct IPPacket {
  bool FromHere = false;
  Interface* FromInterface = nullptr;
  wire::IPv4Header Header;
  // Payload is a view into Storage (the datagram's receive buffer, or the bytes a sender handed
  // over); whoever keeps the payload beyond the packet keeps Storage too. A packet made by
  // MakePacket only views its sender's bytes (no Storage) until OwnPayload copies them.
  std::shared_ptr<const void> Storage;
  std::span<const std::uint8_t> Payload;
  // kHeadroom bytes of Storage right before Payload that the header may be written into (a
  // PacketBuffer's), or null.
  std::uint8_t* Headroom = nullptr;

  int TotalSize() const { return wire::kIpv4HeaderLen + static_cast<int>(Payload.size()); }
  // Fills TotalLen and Checksum and writes the header into `out` (at least Header.WireLen()
  // bytes); the payload follows it on the wire. Returns the header's length; error "Error
  // marshalling header".
  util::Result<std::size_t> MarshalHeader(std::span<std::uint8_t> out);
  // Gives a packet that only views its payload a copy of its own, so it can outlive the bytes
  // it was made from.
  void OwnPayload();
};

// Checks and wraps one received datagram (bytes of exactly that datagram; `storage` owns them).
// Errors: those of IPv4Header::Parse, "Invalid checksum", a header whose IHL is below 5 or
// whose TotalLen is below its header length, and a packet cut short (PacketErrorCode::Cut):
// fewer bytes arrived than its TotalLen announces. A cut packet is never delivered or
// forwarded (RFC 1812 5.2.2): whatever is passed on would carry a length and a checksum made to
// fit what is left, and nobody further on could tell.
util::Result<std::unique_ptr<IPPacket>> ParsePacket(Interface* iface,
                                                    std::span<const std::uint8_t> bytes,
                                                    std::shared_ptr<const void> storage);
// The same into `packet` (a fresh one), without an allocation: the receive path's.
util::Result<void> ParsePacketInto(IPPacket& packet, Interface* iface,
                                   std::span<const std::uint8_t> bytes,
                                   std::shared_ptr<const void> storage);

// A packet on the sender's own stack that views `data` (the caller's bytes) without a copy.
IPPacket MakePacket(util::Addr src, util::Addr dst, int protocol,
                    std::span<const std::uint8_t> data);

// True for an IPv4 address of one host: not 0.0.0.0, not multicast, not a broadcast.
bool IsUnicast(const util::Addr& addr);

}  // namespace ip
