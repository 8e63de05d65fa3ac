#include "ip/packet.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util/byteorder.hpp"
#include "util/logging.hpp"
#include "util/text.hpp"
#include "wire/checksum.hpp"

namespace ip {

using wire::kIpv4HeaderLen;

const util::Error ErrInvalidChecksum(PacketErrorCode::InvalidChecksum, "Invalid checksum");
const util::Error ErrMarshalHeader(PacketErrorCode::MarshalHeader, "Error marshalling header");
const util::Error ErrCutPacket(PacketErrorCode::Cut, "packet cut short");

util::Result<std::size_t> IPPacket::MarshalHeader(std::span<std::uint8_t> out) {
  Header.TotalLen = static_cast<int>(Header.WireLen() + Payload.size());
  Header.Checksum = 0;
  if (!Header.MarshalTo(out)) return util::Unexpected(ErrMarshalHeader);
  const std::size_t n = Header.WireLen();
  // Checksum is the only field that changes, so it is patched in place of a second marshal.
  const std::uint16_t sum = wire::ComputeChecksum(out.first(n));
  Header.Checksum = sum;
  util::StoreBE16(out.data() + wire::kOffChecksum, sum);
  return n;
}

void IPPacket::OwnPayload() {
  if (Storage != nullptr) return;
  auto owned = std::make_shared<const std::vector<std::uint8_t>>(Payload.begin(), Payload.end());
  Payload = std::span<const std::uint8_t>(owned->data(), owned->size());
  Storage = std::move(owned);
}

PacketBuffer PacketBuffer::Copy() const {
  PacketBuffer copy(len_);
  if (len_ != 0) std::memcpy(copy.Transport().data(), Transport().data(), len_);
  return copy;
}

util::Result<std::unique_ptr<IPPacket>> ParsePacket(Interface* iface,
                                                    std::span<const std::uint8_t> bytes,
                                                    std::shared_ptr<const void> storage) {
  auto pkt = std::make_unique<IPPacket>();
  if (util::Result<void> parsed = ParsePacketInto(*pkt, iface, bytes, std::move(storage));
      !parsed) {
    return util::Unexpected(parsed.error());
  }
  return pkt;
}

util::Result<void> ParsePacketInto(IPPacket& packet, Interface* iface,
                                   std::span<const std::uint8_t> bytes,
                                   std::shared_ptr<const void> storage) {
  wire::IPv4Header& h = packet.Header;
  if (auto parsed = h.Parse(bytes); !parsed) return util::Unexpected(parsed.error());
  // Below five words the "header" would overlap the payload, and its checksum covers nothing.
  if (h.Len < kIpv4HeaderLen) {
    return util::Unexpected(util::Error(
        util::Sprintf("header length %d is below the minimum of %d", h.Len, kIpv4HeaderLen)));
  }

  const auto header = bytes.first(static_cast<std::size_t>(h.Len));
  // An intact header sums to 0xffff. This also accepts the valid checksum value 0, which a
  // comparison of the sum started at the checksum against the checksum would reject.
  if (wire::OnesComplementSum(header) != 0xffff) {
    // The logged value is the sum started at the header's checksum value.
    const std::uint8_t start[2] = {static_cast<std::uint8_t>(h.Checksum >> 8),
                                   static_cast<std::uint8_t>(h.Checksum)};
    const unsigned computed =
        wire::FoldChecksum(wire::AccumulateChecksum(header, wire::AccumulateChecksum(start)));
    util::flog::Log()
        .OfKind("Packet has invalid checksum")
        .Warn(util::Sprintf("Packet has invalid checksum:  computed 0x%x but header value was 0x%x",
                            computed, static_cast<unsigned>(h.Checksum)));
    return util::Unexpected(ErrInvalidChecksum);
  }

  if (h.TotalLen < h.Len) {
    return util::Unexpected(util::Error(
        util::Sprintf("total length %d is below the header length %d", h.TotalLen, h.Len)));
  }
  std::size_t payload_len = static_cast<std::size_t>(h.TotalLen - h.Len);
  const std::size_t received = bytes.size() - static_cast<std::size_t>(h.Len);
  if (received < payload_len) {
    return util::Unexpected(util::Error(
        PacketErrorCode::Cut, util::Sprintf("total length %d but %d bytes received", h.TotalLen,
                                            static_cast<int>(bytes.size()))));
  }

  packet.FromHere = false;
  packet.FromInterface = iface;
  packet.Payload = bytes.subspan(static_cast<std::size_t>(h.Len), payload_len);
  packet.Storage = std::move(storage);
  return {};
}

IPPacket MakePacket(util::Addr src, util::Addr dst, int protocol,
                    std::span<const std::uint8_t> data) {
  IPPacket p;
  p.FromHere = true;
  p.FromInterface = nullptr;
  p.Header.Version = 4;
  p.Header.Len = kIpv4HeaderLen;
  p.Header.TotalLen = kIpv4HeaderLen + static_cast<int>(data.size());
  p.Header.Protocol = protocol;
  p.Header.Src = src;
  p.Header.Dst = dst;
  p.Payload = data;
  return p;
}

bool IsUnicast(const util::Addr& addr) {
  if (!addr.Is4()) return false;
  const std::uint32_t v = addr.V4Int();
  return v != 0 && v < 0xe0000000u;  // 224.0.0.0 and above: multicast, reserved, broadcast
}

}  // namespace ip
