// ICMP time exceeded for datagrams whose TTL ran out here.
#include <array>

#include "checksum/checksum.hpp"
#include "icmp/message.hpp"
#include "ipstack/ipstack.hpp"
#include "util/byteorder.hpp"
#include "util/logging.hpp"
#include "util/strfmt.hpp"

namespace ipstack {

namespace {

bool IsIcmpError(const IPPacket& packet) {
  if (packet.Header.Protocol != icmp::kProtocol) return false;
  // A message too short to show its type is treated as an error: better silent than a loop.
  return packet.Payload.empty() || icmp::IsError(packet.Payload[0]);
}

}  // namespace

void IPStack::sendTimeExceeded(const IPPacket& dropped) {
  const ipv4header::IPv4Header& h = dropped.Header;
  // Only the first fragment carries the header that the quote lets the source recognise.
  if (dropped.FromInterface == nullptr || h.FragOff != 0 || !IsUnicast(h.Src) ||
      IsIcmpError(dropped)) {
    return;
  }
  // The quoted header is the one that arrived: TTL before this node's decrement.
  ipv4header::IPv4Header quoted = h;
  quoted.TTL = h.TTL + 1;
  quoted.Checksum = 0;
  std::array<std::uint8_t, ipv4header::MaxHeaderLen> buf;
  if (quoted.Len != static_cast<int>(quoted.WireLen()) || quoted.MarshalTo(buf)) return;
  const auto header = std::span(buf).first(quoted.WireLen());
  const std::uint16_t sum = checksum::Compute(header);
  util::StoreBE16(buf.data() + ipv4header::kOffChecksum, sum);

  auto [n, err] = SendWithSource(dropped.FromInterface->AssignedIP, h.Src, icmp::kProtocol,
                                 icmp::TimeExceeded(header, dropped.Payload));
  if (err) {
    util::flog::Log().Info(util::Sprintf("Could not send ICMP time exceeded to %s, reason: %s",
                                         h.Src.String().c_str(), err.Text().c_str()));
  }
}

}  // namespace ipstack
