// Sending, route resolution on the data path, local delivery and forwarding.
#include <array>

#include "icmp/message.hpp"
#include "ipstack/ipstack.hpp"
#include "util/logging.hpp"
#include "util/strfmt.hpp"

namespace ipstack {

namespace {

// The limited broadcast and the local network control block 224.0.0.0/24 (RIP's 224.0.0.9
// among them): taken by the node on the link they arrive on and never forwarded.
bool IsLinkScope(const util::Addr& dst) {
  if (!dst.Is4()) return false;
  const std::uint32_t v = dst.V4Int();
  return v == 0xffffffffu || (v & 0xffffff00u) == 0xe0000000u;
}

}  // namespace

std::pair<Route, util::Error> IPStack::lookupRoute(const util::Addr& destination) const {
  return ResolveRoute(currentTable(), destination);
}

std::pair<int, util::Error> IPStack::SendFrom(util::Addr /*source*/, util::Addr destination,
                                              int protocol, std::uint8_t ttl,
                                              std::vector<std::uint8_t> data) {
  // The source is always the outgoing interface's address, written by sendPacket.
  IPPacket packet = MakePacket(util::Addr::V4(0), destination, protocol, std::move(data));
  packet.Header.TTL = ttl;
  return sendPacket(packet);
}

std::pair<int, util::Error> IPStack::Send(util::Addr destination, int protocol,
                                          std::vector<std::uint8_t> data) {
  return SendFrom(util::Addr::V4(0), destination, protocol, kDefaultTTL, std::move(data));
}

std::pair<int, util::Error> IPStack::SendWithSource(util::Addr source, util::Addr destination,
                                                    int protocol, std::vector<std::uint8_t> data) {
  IPPacket packet = MakePacket(source, destination, protocol, std::move(data));
  packet.Header.TTL = kDefaultTTL;
  packet.FromHere = false;  // sendPacket would overwrite the source of a packet made here
  return sendPacket(packet);
}

std::pair<util::Addr, util::Error> IPStack::GetSourceAddrForDest(util::Addr destination) {
  auto [route, err] = lookupRoute(destination);
  if (err) return {util::Addr::V4(0), err};
  return {route.Iface->AssignedIP, {}};
}

std::pair<int, util::Error> IPStack::sendPacket(IPPacket& packet) {
  auto [route, err] = lookupRoute(packet.Header.Dst);
  if (err) return {0, err};
  Interface* iface = route.Iface;
  if (packet.FromHere) packet.Header.Src = iface->AssignedIP;

  if (route.NextHop == iface->AssignedIP) {
    if (!iface->Enabled.load(std::memory_order_relaxed)) {
      return {0, util::Error(
                     util::Sprintf("Could not send packet to local IP %s:  interface %s is down",
                                   iface->AssignedIP.String().c_str(), iface->Name.c_str()))};
    }
    const int size = packet.TotalSize();
    handleInput(packet);
    return {size, {}};
  }

  // The header is built on the stack and written together with the payload in one datagram.
  std::array<std::uint8_t, ipv4header::MaxHeaderLen> small;
  std::vector<std::uint8_t> large;
  std::span<std::uint8_t> out(small);
  if (packet.Header.WireLen() > small.size()) {
    large.resize(packet.Header.WireLen());
    out = large;
  }
  auto [hlen, merr] = packet.MarshalHeader(out);
  if (merr) {
    util::flog::Log().WithError(merr.Text()).Warn("Error creating packet");
    return {0, merr};
  }
  return iface->SendToNeighbor(route.NextHop, out.first(hlen), packet.Payload, packet.Storage);
}

void IPStack::HandlePacket(IPPacket& packet) {
  ipv4header::IPv4Header& h = packet.Header;
  // Link-scope datagrams are sent with TTL 1 (RIP's among them) and never leave the link.
  const bool linkScope = IsLinkScope(h.Dst);
  if (--h.TTL <= 0 && !linkScope) {
    util::flog::Log().Warn("Dropping packet with 0 TTL");
    sendTimeExceeded(packet);
    return;
  }
  if (linkScope || IsLocalIP(h.Dst)) {
    const int protocol = h.Protocol & 0xff;
    const PacketHandler* handler = packetHandlers[protocol].load(std::memory_order_acquire);
    if (handler == nullptr) {
      util::flog::Log().Warn(util::Sprintf("No handler found for protocol %d", protocol));
      SendDestinationUnreachable(packet, icmp::kProtocolUnreachable);
      return;
    }
    (*handler)(nullptr, packet);
    return;
  }
  auto [n, err] = sendPacket(packet);
  if (err) {
    util::flog::Log().Info(util::Sprintf("Dropping packet, could not forward to %s, reason: %s\n",
                                         h.Dst.String().c_str(), err.Text().c_str()));
    if (err == ErrNoRoute || err == ErrMaxRecursionDepth) {
      SendDestinationUnreachable(packet, icmp::kNetUnreachable);
    }
  }
}

}  // namespace ipstack
