// ICMP errors about datagrams dropped here: time exceeded and destination unreachable.
#include <array>

#include "ip/stack.hpp"
#include "util/byteorder.hpp"
#include "util/logging.hpp"
#include "util/text.hpp"
#include "wire/checksum.hpp"
#include "wire/icmp_message.hpp"

namespace ip {

namespace {

bool IsIcmpError(const IPPacket& packet) {
  if (packet.Header.Protocol != wire::kIcmpProtocol) return false;
  // A message too short to show its type is treated as an error: better silent than a loop.
  return packet.Payload.empty() || wire::IsIcmpError(packet.Payload[0]);
}

// Multicast, the limited broadcast or the broadcast address of the arriving link.
bool IsGroupDestination(const IPPacket& packet) {
  const util::Addr& dst = packet.Header.Dst;
  if (!IsUnicast(dst)) return true;
  const util::Prefix& link = packet.FromInterface->AssignedPrefix;
  const int bits = link.Bits();
  if (bits >= 31 || !link.Contains(dst)) return false;
  const std::uint32_t host_mask = bits <= 0 ? 0xffffffffu : (0xffffffffu >> bits);
  return (dst.V4Int() & host_mask) == host_mask;
}

}  // namespace

void IPStack::SendTimeExceeded(const IPPacket& dropped) {
  SendIcmpError(dropped, wire::kTimeExceeded, 0);
}

void IPStack::SendDestinationUnreachable(const IPPacket& dropped, std::uint8_t code) {
  SendIcmpError(dropped, wire::kDestinationUnreachable, code);
}

void IPStack::SendIcmpError(const IPPacket& dropped, std::uint8_t type, std::uint8_t code) {
  const wire::IPv4Header& h = dropped.Header;
  // RFC 1812 4.3.2.7: never about a datagram made here, an ICMP error, a datagram to a group
  // or from no single host. Only the first fragment carries the header that the quote lets the
  // source recognise.
  if (dropped.FromInterface == nullptr || h.FragOff != 0 || !IsUnicast(h.Src) ||
      IsGroupDestination(dropped) || IsIcmpError(dropped)) {
    return;
  }
  // The quoted header is the one that arrived: TTL before this node's decrement.
  wire::IPv4Header quoted = h;
  quoted.TTL = h.TTL + 1;
  quoted.Checksum = 0;
  std::array<std::uint8_t, wire::kIpv4MaxHeaderLen> buf;
  if (quoted.Len != static_cast<int>(quoted.WireLen()) || !quoted.MarshalTo(buf)) return;
  const auto header = std::span(buf).first(quoted.WireLen());
  const std::uint16_t sum = wire::ComputeChecksum(header);
  util::StoreBE16(buf.data() + wire::kOffChecksum, sum);

  const util::Result<int> sent =
      SendWithSource(dropped.FromInterface->AssignedIP, h.Src, wire::kIcmpProtocol,
                     wire::IcmpErrorMessage(type, code, header, dropped.Payload));
  if (!sent) {
    util::flog::Log()
        .OfKind("Could not send ICMP error")
        .Info(util::Sprintf("Could not send ICMP error %d/%d to %s, reason: %s", type, code,
                            h.Src.String().c_str(), sent.error().Text().c_str()));
  }
}

}  // namespace ip
