// Sending, route resolution on the data path, local delivery and forwarding.
#include <array>

#include "ipstack/ipstack.hpp"
#include "util/logging.hpp"
#include "util/strfmt.hpp"

namespace ipstack {

std::pair<Route, util::Error> IPStack::lookupRoute(const util::Addr& destination) const {
  std::shared_lock<std::shared_mutex> g(forwardingLock);
  return ResolveRoute(forwardingTable, destination);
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
  if (--h.TTL <= 0) {
    util::flog::Log().Warn("Dropping packet with 0 TTL");
    sendTimeExceeded(packet);
    return;
  }
  if (IsLocalIP(h.Dst)) {
    const int protocol = h.Protocol & 0xff;
    const PacketHandler* handler = packetHandlers[protocol].load(std::memory_order_acquire);
    if (handler == nullptr) {
      util::flog::Log().Warn(util::Sprintf("No handler found for protocol %d", protocol));
      return;
    }
    (*handler)(nullptr, packet);
    return;
  }
  auto [n, err] = sendPacket(packet);
  if (err) {
    util::flog::Log().Info(util::Sprintf("Dropping packet, could not forward to %s, reason: %s\n",
                                         h.Dst.String().c_str(), err.Text().c_str()));
  }
}

}  // namespace ipstack
