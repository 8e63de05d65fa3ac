#pragma once
// The way out of the TCP layer: segments go to the IP layer either at once on the producer's
// task or, for the node's own addresses, through the node's send queue and the IP sender task.

#include <cstdint>
#include <vector>

#include "tcp/info/info.hpp"
#include "tcp/packet/send_request.hpp"
#include "util/netaddr.hpp"

namespace proto {

// Hands one segment to the IP layer's SendFrom on the calling task. Errors of the IP layer are
// ignored: the segment is lost and the retransmissions recover.
void SendPacket(info::NodeInfo& node, const util::Addr& dest, int proto, int ttl,
                std::vector<std::uint8_t> payload, const util::Addr& source);

// Output of one connection segment. A segment for another host is sent at once on the calling
// task. A segment for one of the node's own addresses is delivered inside the IP layer's send,
// which runs the receiving side's demultiplexer; it goes through the send queue so that the
// IP sender task delivers it. A task that is itself delivering (the IP sender task, or any task
// inside the demultiplexer) never waits for the queue: when the queue is full the segment is
// dropped and TCP retransmits.
void Emit(info::NodeInfo& node, packet::SendPacketRequest req);

// Task body: forever takes the next queued request and sends it.
void IpPacketSender(info::NodeInfo& node);

// Marks the calling task as delivering while the guard lives (the demultiplexer uses it).
class DeliveringScope {
 public:
  DeliveringScope();
  ~DeliveringScope();
  DeliveringScope(const DeliveringScope&) = delete;
  DeliveringScope& operator=(const DeliveringScope&) = delete;

 private:
  bool previous_;
};

}  // namespace proto
