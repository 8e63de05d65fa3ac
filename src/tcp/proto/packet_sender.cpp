#include "tcp/proto/packet_sender.hpp"

#include "ipstack/ipstack.hpp"

namespace proto {

void Emit(info::NodeInfo& node, packet::SendPacketRequest req) {
  if (node.OutputForTests) {
    node.OutputForTests(std::move(req));
    return;
  }
  if (node.Api == nullptr) return;
  node.Api->SendFrom(req.OverwriteSrcAddress, req.Dest, req.Proto,
                     static_cast<std::uint8_t>(req.TTL), std::move(req.Payload));
}

}  // namespace proto
