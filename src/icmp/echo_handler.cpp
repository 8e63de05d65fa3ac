/*
 * Answers ICMP echo requests: a handler registered on the stack checks each arriving message,
 * builds a reply from its payload and sends it back to the source.
 */
#include "icmp/echo_handler.hpp"

#include "icmp/message.hpp"
#include "ipstack/ipstack.hpp"
#include "util/logging.hpp"

namespace icmp {

void RegisterEchoHandler(ipstack::IPStack& stack) {
  // The handler keeps a reference to the stack, which must therefore outlive it.
  stack.RegisterHandler(kProtocol, [&stack](ipstack::Interface*, ipstack::IPPacket& packet) {
    const ipv4header::IPv4Header& h = packet.Header;
    if (!Valid(packet.Payload)) {
      util::flog::Log().Warn("Dropping ICMP message with invalid checksum");
      return util::Error();
    }
    auto reply = EchoReply(packet.Payload);
    if (!reply || !ipstack::IsUnicast(h.Src)) return util::Error();
    // Answered from the address the request was sent to, whichever interface the reply leaves.
    auto [n, err] = stack.SendWithSource(h.Dst, h.Src, kProtocol, std::move(*reply));
    if (err) util::flog::Log().WithError(err.Text()).Info("Could not send ICMP echo reply");
    return err;
  });
}

}  // namespace icmp
