/*
 * Passes arriving UDP datagrams to the receiver bound to their destination port, and sends
 * datagrams out through the IP stack. The constructor hooks Handle into the stack, Bind fills the
 * port table, and Handle looks receivers up in it. The mutex covers that table alone; SendTo does
 * not touch it.
 */
#include "udp/ports.hpp"

#include <string>

#include "util/logging.hpp"
#include "util/text.hpp"
#include "wire/icmp_message.hpp"
#include "wire/udp_datagram.hpp"

namespace udp {

const util::Error ErrPortInUse(ErrorCode::PortInUse, "port already in use");

Ports::Ports(ip::IPStack& stack) : stack_(stack) {
  stack.RegisterHandler(wire::kUdpProtocol, [this](ip::IPPacket& packet) {
    Handle(packet);
    return util::Result<void>();
  });
}

util::Result<void> Ports::Bind(std::uint16_t port, Receiver receiver) {
  std::lock_guard<std::mutex> g(mtx_);
  // The null placeholder is filled before the lock is released, so Handle does not find it empty.
  // A second Bind of a port fails and leaves the first receiver in place.
  auto [it, added] = bound_.try_emplace(port, nullptr);
  if (!added) return util::Unexpected(ErrPortInUse);
  it->second = std::make_shared<const Receiver>(std::move(receiver));
  return {};
}

void Ports::Handle(ip::IPPacket& packet) {
  const wire::IPv4Header& h = packet.Header;
  const util::Result<wire::UdpDatagram> datagram = wire::ParseUdp(packet.Payload, h.Src, h.Dst);
  if (!datagram) {
    util::flog::Log().WithError(datagram.error().Text()).Warn("Dropping malformed UDP datagram");
    return;
  }
  std::shared_ptr<const Receiver> receiver;
  {
    // Copying the shared pointer keeps the receiver alive after the lock is released, so it can
    // run unlocked and may itself call Bind.
    std::lock_guard<std::mutex> g(mtx_);
    const auto it = bound_.find(datagram->DstPort);
    if (it != bound_.end()) receiver = it->second;
  }
  if (!receiver) {
    util::flog::Log()
        .OfKind("Dropping UDP datagram to unbound port")
        .Debug(util::Sprintf("Dropping UDP datagram to unbound port %d", datagram->DstPort));
    stack_.SendDestinationUnreachable(packet, wire::kPortUnreachable);
    return;
  }
  (*receiver)(Arrival{h.Src, h.Dst, datagram->SrcPort, datagram->DstPort, packet.FromInterface,
                      datagram->Payload});
}

util::Result<void> Ports::SendTo(std::uint16_t src_port, const util::Addr& dst,
                                 std::uint16_t dst_port, std::span<const std::uint8_t> payload) {
  // The source address is needed before encoding, because the UDP checksum covers both IP
  // addresses. The same address then goes to SendWithSource, so the two agree.
  const util::Result<util::Addr> src = stack_.GetSourceAddrForDest(dst);
  if (!src) return util::Unexpected(src.error());
  const util::Result<int> sent = stack_.SendWithSource(
      *src, dst, wire::kUdpProtocol, wire::EncodeUdp(src_port, dst_port, *src, dst, payload));
  if (!sent) return util::Unexpected(sent.error());
  return {};
}

}  // namespace udp
