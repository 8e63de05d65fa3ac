// Sending, route resolution on the data path, local delivery and forwarding.
#include <array>

#include "ip/stack.hpp"
#include "util/logging.hpp"
#include "util/text.hpp"
#include "wire/icmp_message.hpp"

namespace ip {

namespace {

// The limited broadcast and the local network control block 224.0.0.0/24 (RIP's 224.0.0.9
// among them): taken by the node on the link they arrive on and never forwarded.
bool IsLinkScope(const util::Addr& dst) {
  // The tests below need the address as a 32-bit number, so anything but IPv4 is ruled out first.
  if (!dst.Is4()) return false;
  const std::uint32_t v = dst.V4Int();
  return v == 0xffffffffu || (v & 0xffffff00u) == 0xe0000000u;
}

}  // namespace

util::Result<Route> IPStack::LookupRoute(const util::Addr& destination) {
  return OnLoop([&] { return ResolveRoute(table_->Index, destination); });
}

util::Result<int> IPStack::Send(util::Addr destination, int protocol, std::uint8_t ttl,
                                std::span<const std::uint8_t> data) {
  return OnLoop([&] {
    // SendPacket writes the outgoing interface's address as the source.
    IPPacket packet = MakePacket(util::Addr::V4(0), destination, protocol, data);
    packet.Header.TTL = ttl;
    return SendPacket(packet);
  });
}

util::Result<int> IPStack::Send(util::Addr destination, int protocol,
                                std::span<const std::uint8_t> data) {
  return Send(destination, protocol, kDefaultTTL, data);
}

util::Result<int> IPStack::Send(util::Addr destination, int protocol, std::uint8_t ttl,
                                std::vector<std::uint8_t>&& data) {
  return OnLoop([&] {
    // The packet is built over the shared vector and Storage then holds a reference to it, so the
    // payload bytes live as long as anyone keeps Storage.
    auto owned = std::make_shared<const std::vector<std::uint8_t>>(std::move(data));
    IPPacket packet = MakePacket(util::Addr::V4(0), destination, protocol, *owned);
    packet.Header.TTL = ttl;
    packet.Storage = std::move(owned);
    return SendPacket(packet);
  });
}

util::Result<int> IPStack::Send(util::Addr destination, int protocol, std::uint8_t ttl,
                                PacketBuffer&& data) {
  return OnLoop([&] {
    IPPacket packet = MakePacket(util::Addr::V4(0), destination, protocol, data.Transport());
    packet.Header.TTL = ttl;
    // Headroom lets SendPacket write the header directly before the payload, and Storage shares
    // the block both of them lie in.
    packet.Headroom = data.Headroom();
    packet.Storage = data.Block();
    return SendPacket(packet);
  });
}

// The route still picks the interface and next hop; only the source address is the caller's
// choice.
util::Result<int> IPStack::SendWithSource(util::Addr source, util::Addr destination, int protocol,
                                          std::span<const std::uint8_t> data) {
  return OnLoop([&] {
    IPPacket packet = MakePacket(source, destination, protocol, data);
    packet.Header.TTL = kDefaultTTL;
    packet.FromHere = false;  // SendPacket would overwrite the source of a packet made here
    return SendPacket(packet);
  });
}

// Gives the address SendPacket would write as the source for this destination, as long as the
// routes and interface addresses do not change in between.
util::Result<util::Addr> IPStack::GetSourceAddrForDest(util::Addr destination) {
  const util::Result<Route> route = LookupRoute(destination);
  if (!route) return util::Unexpected(route.error());
  return route->Iface->AssignedIP;
}

// Does not enter OnLoop itself; the Send overloads and SendWithSource do that before calling it.
util::Result<int> IPStack::SendPacket(IPPacket& packet) {
  const util::Result<Route> route = ResolveRoute(table_->Index, packet.Header.Dst);
  if (!route) return util::Unexpected(route.error());
  Interface* iface = route->Iface;
  if (packet.FromHere) packet.Header.Src = iface->AssignedIP;

  // A next hop equal to the interface's own address means the packet is for this node: it goes
  // back through HandleInput and no link sees it.
  if (route->NextHop == iface->AssignedIP) {
    if (!iface->Enabled) {
      return util::Unexpected(
          util::Error(util::Sprintf("Could not send packet to local IP %s:  interface %s is down",
                                    iface->AssignedIP.String().c_str(), iface->Name.c_str())));
    }
    // Taken first, because HandleInput gets the packet by reference and may change it.
    const int size = packet.TotalSize();
    HandleInput(packet);
    return size;
  }

  // The room fits only a header of exactly kHeadroom bytes; one of another length would overrun it
  // or leave a gap before the payload, so it takes the two-piece path below.
  if (packet.Headroom != nullptr && packet.Header.WireLen() == kHeadroom) {
    // The header goes into the room before the payload: the datagram is one piece as it is.
    const util::Result<std::size_t> hlen =
        packet.MarshalHeader(std::span<std::uint8_t>(packet.Headroom, kHeadroom));
    if (!hlen) {
      util::flog::Log().WithError(hlen.error().Text()).Warn("Error creating packet");
      return util::Unexpected(hlen.error());
    }
    return iface->SendToNeighbor(
        route->NextHop, {},
        std::span<const std::uint8_t>(packet.Headroom, kHeadroom + packet.Payload.size()),
        packet.Storage, batch_);
  }
  // The header is built on the stack and written together with the payload in one datagram.
  std::array<std::uint8_t, wire::kIpv4MaxHeaderLen> small;
  // Stays empty, without an allocation, unless the header is longer than the largest IPv4 header.
  std::vector<std::uint8_t> large;
  std::span<std::uint8_t> out(small);
  if (packet.Header.WireLen() > small.size()) {
    large.resize(packet.Header.WireLen());
    out = large;
  }
  const util::Result<std::size_t> hlen = packet.MarshalHeader(out);
  if (!hlen) {
    util::flog::Log().WithError(hlen.error().Text()).Warn("Error creating packet");
    return util::Unexpected(hlen.error());
  }
  return iface->SendToNeighbor(route->NextHop, out.first(*hlen), packet.Payload, packet.Storage,
                               batch_);
}

void IPStack::HandlePacket(IPPacket& packet) {
  // A reference, so the TTL lowered below is the one SendPacket writes when it forwards the
  // packet.
  wire::IPv4Header& h = packet.Header;
  // Link-scope datagrams are sent with TTL 1 (RIP's among them) and never leave the link.
  const bool link_scope = IsLinkScope(h.Dst);
  // A packet to forward that arrives with TTL 2 leaves with 1; one that arrives with 1 reaches 0
  // and is answered with Time Exceeded.
  if (--h.TTL <= 0 && !link_scope) {
    util::flog::Log().Warn("Dropping packet with 0 TTL");
    SendTimeExceeded(packet);
    return;
  }
  if (link_scope || IsLocalIP(h.Dst)) {
    // The mask keeps the table index within 0 to 255.
    const int protocol = h.Protocol & 0xff;
    const PacketHandler& handler = packet_handlers_[protocol];
    if (!handler) {
      util::flog::Log().Warn(util::Sprintf("No handler found for protocol %d", protocol));
      SendDestinationUnreachable(packet, wire::kProtocolUnreachable);
      return;
    }
    handler(packet);
    return;
  }
  const util::Result<int> sent = SendPacket(packet);
  if (!sent) {
    const util::Error& err = sent.error();
    util::flog::Log()
        .OfKind("Dropping packet, could not forward")
        .Info(util::Sprintf("Dropping packet, could not forward to %s, reason: %s\n",
                            h.Dst.String().c_str(), err.Text().c_str()));
    // Only routing failures are reported to the packet's source; others, such as a local interface
    // that is down, end with the log entry.
    if (err == ErrNoRoute || err == ErrMaxRecursionDepth) {
      SendDestinationUnreachable(packet, wire::kNetUnreachable);
    }
  }
}

}  // namespace ip
