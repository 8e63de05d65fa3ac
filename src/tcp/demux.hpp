#pragma once
// The demultiplexer of arriving TCP segments.

#include "tcp/node_info.hpp"

namespace ip {
struct IPPacket;
}

namespace tcp {

// Handles one arriving IP packet of protocol 6 on the network loop. Malformed segments (too
// short, data offset past the end, wrong checksum over the real header with its options) are
// dropped first. A segment of a known connection is that connection's input; a SYN for a
// listening port without one gets a half-open connection of its own and its SYN+ACK at once;
// everything else is dropped. Never waits for another task.
void TCPPacketHandler(ip::IPPacket& packet, tcp::NodeInfo& node);

}  // namespace tcp
