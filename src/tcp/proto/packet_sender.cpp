#include "tcp/proto/packet_sender.hpp"

#include "ipstack/ipstack.hpp"

namespace proto {

namespace {
thread_local bool t_delivering = false;
}

DeliveringScope::DeliveringScope() : previous_(t_delivering) {
  t_delivering = true;
}
DeliveringScope::~DeliveringScope() {
  t_delivering = previous_;
}

void SendPacket(info::NodeInfo& node, const util::Addr& dest, int proto, int ttl,
                std::vector<std::uint8_t> payload, const util::Addr& source) {
  if (node.Api == nullptr) return;
  node.Api->SendFrom(source, dest, proto, static_cast<std::uint8_t>(ttl), std::move(payload));
}

void Emit(info::NodeInfo& node, packet::SendPacketRequest req) {
  if (node.OutputForTests) {
    node.OutputForTests(std::move(req));
    return;
  }
  if (node.Api == nullptr || !node.Api->IsLocalIP(req.Dest)) {
    SendPacket(node, req.Dest, req.Proto, req.TTL, std::move(req.Payload), req.OverwriteSrcAddress);
    return;
  }
  if (t_delivering) {
    node.SendPacketChan.TrySend(std::move(req));
  } else {
    node.SendPacketChan.Send(std::move(req));
  }
}

void IpPacketSender(info::NodeInfo& node) {
  t_delivering = true;
  for (;;) {
    std::optional<packet::SendPacketRequest> req = node.SendPacketChan.Recv();
    if (!req) return;
    SendPacket(node, req->Dest, req->Proto, req->TTL, std::move(req->Payload),
               req->OverwriteSrcAddress);
  }
}

}  // namespace proto
