#include "ip/echo_handler.hpp"

#include "ip/stack.hpp"
#include "util/logging.hpp"
#include "wire/icmp_message.hpp"

namespace ip {

void AnswerEchoRequest(ip::IPStack& stack, ip::IPPacket& packet) {
  const wire::IPv4Header& h = packet.Header;
  auto reply = wire::EchoReply(packet.Payload);
  if (!reply || !ip::IsUnicast(h.Src)) return;
  // Answered from the address the request was sent to, whichever interface the reply leaves.
  const util::Result<int> sent = stack.SendWithSource(h.Dst, h.Src, wire::kIcmpProtocol, *reply);
  if (!sent) {
    util::flog::Log()
        .WithError(sent.error().Text())
        .Limited()
        .Info("Could not send ICMP echo reply");
  }
}

void RegisterEchoHandler(ip::IPStack& stack) {
  stack.RegisterHandler(wire::kIcmpProtocol, [&stack](ip::IPPacket& packet) -> util::Result<void> {
    if (!wire::IsValidIcmp(packet.Payload)) {
      util::flog::Log().Warn("Dropping ICMP message with invalid checksum");
      return {};
    }
    AnswerEchoRequest(stack, packet);
    return {};
  });
}

}  // namespace ip
