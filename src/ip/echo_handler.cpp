#include "ip/echo_handler.hpp"

#include "ip/stack.hpp"
#include "util/logging.hpp"
#include "wire/icmp_message.hpp"

namespace icmp {

void RegisterEchoHandler(ipstack::IPStack& stack) {
  stack.RegisterHandler(kProtocol, [&stack](ipstack::IPPacket& packet) -> util::Result<void> {
    const ipv4header::IPv4Header& h = packet.Header;
    if (!Valid(packet.Payload)) {
      util::flog::Log().Warn("Dropping ICMP message with invalid checksum");
      return {};
    }
    auto reply = EchoReply(packet.Payload);
    if (!reply || !ipstack::IsUnicast(h.Src)) return {};
    // Answered from the address the request was sent to, whichever interface the reply leaves.
    const util::Result<int> sent = stack.SendWithSource(h.Dst, h.Src, kProtocol, *reply);
    if (!sent) {
      util::flog::Log().WithError(sent.error().Text()).Info("Could not send ICMP echo reply");
      return util::Unexpected(sent.error());
    }
    return {};
  });
}

}  // namespace icmp
