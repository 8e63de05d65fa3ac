#pragma once
// The receive path of an established or closing connection.

#include "tcp/packet/tcp_packet.hpp"
#include "tcp/socket/conn.hpp"

namespace tcp::socket {

// Processes one arriving segment: acknowledgement side (congestion control, duplicate acks and
// fast retransmit, OldestUnackedByte, RTT sampling), peer window, retransmission timer, then
// the data (in order into the ring, early arrivals held and merged) and exactly one
// acknowledgement for a segment that carries data. Runs on the caller's task.
void HandlePacket(VTCPConn& conn, const packet::TcpPacket& segment);

}  // namespace tcp::socket
