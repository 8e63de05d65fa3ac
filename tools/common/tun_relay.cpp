/*
 * Carries packets both ways between a TUN descriptor and a UDP socket, one batch per call.
 * FromKernel reads packets into the buffer's slots, lets Address pick the neighbours for each, and
 * sends the batch; FromLink receives into the same slots and writes to the device packet by
 * packet. Both end in Count, which keeps the counters and the capture. The slots are overwritten
 * by the next call of any relay sharing the buffer, so no packet may be kept beyond the call that
 * read it.
 */
#include "common/tun_relay.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>

namespace linktools {

namespace {

// The 20 bytes are the shortest IPv4 header; Destination relies on this check when it reads bytes
// 16 to 19.
bool IsIPv4(std::span<const std::uint8_t> p) {
  return p.size() >= 20 && (p[0] >> 4) == 4;
}

util::Addr Destination(std::span<const std::uint8_t> p) {
  return util::Addr::V4Bytes(p.data() + 16);
}

}  // namespace

void PrintCounters(const char* program, const std::string& name, const RelayCounters& c) {
  std::fprintf(stderr,
               "%s: total %s received=%" PRIu64 " forwarded=%" PRIu64 " ignored=%" PRIu64
               " errors=%" PRIu64 "\n",
               program, name.c_str(), c.received, c.forwarded, c.ignored, c.errors);
}

// The pointer stays good because peers_ is not changed after construction.
RelayPeer* TunRelay::PeerAt(const util::Addr& addr) {
  for (RelayPeer& peer : peers_) {
    if (peer.addr == addr) return &peer;
  }
  return nullptr;
}

bool TunRelay::Address(std::span<const std::uint8_t> packet) {
  auto add = [&](RelayPeer& peer) {
    batch_.Start(&peer.endpoint);
    batch_.Add(packet);
    packets_.push_back(packet);
  };
  // With a single neighbour the destination does not matter: all packets go to it, and gateways_
  // is not consulted.
  if (peers_.size() == 1) {
    add(peers_[0]);
    return true;
  }
  const util::Addr dst = Destination(packet);
  if (RelayPeer* peer = PeerAt(dst)) {
    add(*peer);
    return true;
  }
  const std::uint32_t d = dst.V4Int();
  // Multicast (RIP's 224.0.0.9), the limited broadcast, and the link's own broadcast address
  // (links are /24s).
  bool everyone = (d >> 28) == 0xE || d == 0xFFFFFFFF;
  for (const RelayPeer& peer : peers_) {
    everyone = everyone || ((d & 0xFF) == 0xFF && (d >> 8) == (peer.addr.V4Int() >> 8));
  }
  if (everyone) {
    for (RelayPeer& peer : peers_) add(peer);
    return !peers_.empty();
  }
  const std::pair<util::Prefix, util::Addr>* best = nullptr;
  for (const auto& route : gateways_) {
    if (route.first.Contains(dst) && (best == nullptr || route.first.Bits() > best->first.Bits()))
      best = &route;
  }
  // A gateway that is no neighbour on this link gives nullptr, and the packet counts as ignored.
  RelayPeer* gateway = best != nullptr ? PeerAt(best->second) : nullptr;
  if (gateway == nullptr) return false;
  add(*gateway);
  return true;
}

void TunRelay::FromKernel() {
  batch_.Clear();
  packets_.clear();
  for (int i = 0; i < kRelayBatch; ++i) {
    const ssize_t n = read(tun_, buffer_.Slot(i).data(), kRelayMaxPacket);
    if (n < 0) break;  // nothing more for now
    ++to_link.received;
    const auto packet = buffer_.Slot(i).first(static_cast<std::size_t>(n));
    if (!IsIPv4(packet) || !Address(packet)) ++to_link.ignored;
  }
  // One flag per message, not per packet: a broadcast to three neighbours adds one to received but
  // three to forwarded and errors together.
  refused_.assign(batch_.Size(), false);
  batch_.Send(udp_, kRelayBatch, [&](std::size_t i, int) {
    refused_[i] = true;  // counted below; the rest still go
    return true;
  });
  for (std::size_t i = 0; i < batch_.Size(); ++i) Count(to_link, !refused_[i], packets_[i]);
}

void TunRelay::FromLink() {
  batch_.Clear();
  for (int i = 0; i < kRelayBatch; ++i) {
    batch_.Start(nullptr);
    batch_.AddRoom(buffer_.Slot(i));
  }
  const int n = batch_.Receive(udp_, kRelayBatch, MSG_DONTWAIT);
  for (int i = 0; i < n; ++i) {
    const auto packet = buffer_.Slot(i).first(batch_.Length(static_cast<std::size_t>(i)));
    ++to_kernel.received;
    if (!IsIPv4(packet)) {
      ++to_kernel.ignored;
      continue;
    }
    // The kernel checks the packet like any arrival and drops a broken one on its own.
    Count(to_kernel,
          write(tun_, packet.data(), packet.size()) == static_cast<ssize_t>(packet.size()), packet);
  }
}

// Only packets that reached the other side are captured, a broadcast once for each neighbour it
// was sent to.
void TunRelay::Count(RelayCounters& c, bool ok, std::span<const std::uint8_t> packet) {
  if (!ok) {
    ++c.errors;
    return;
  }
  ++c.forwarded;
  if (pcap_ != nullptr) pcap_->Record(packet);
}

}  // namespace linktools
