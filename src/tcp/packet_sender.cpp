#include "tcp/packet_sender.hpp"

#include "ip/stack.hpp"

namespace tcp {

void Emit(tcp::NodeInfo& node, tcp::SendPacketRequest req) {
  if (node.OutputForTests) {
    node.OutputForTests(std::move(req));
    return;
  }
  if (node.Api == nullptr) return;
  // The IP layer writes the outgoing interface's address as the source.
  node.Api->Send(req.Dest, req.Proto, static_cast<std::uint8_t>(req.TTL), std::move(req.Payload));
}

}  // namespace tcp
