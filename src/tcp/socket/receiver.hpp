#pragma once
// The receive path of an established or closing connection.

#include <chrono>

#include "tcp/packet/tcp_packet.hpp"
#include "tcp/socket/conn.hpp"

namespace tcp::socket {

// Processes one arriving segment: acknowledgement side (congestion control, duplicate acks and
// fast retransmit, OldestUnackedByte, RTT sampling), peer window, retransmission timer, then
// the data (in order into the ring, early arrivals held and merged) and exactly one
// acknowledgement for a segment that carries data. Runs on the caller's task.
// Held early arrivals keep segment.Storage (or a copy of the payload when it is null).
void HandlePacket(VTCPConn& conn, const packet::TcpPacket& segment);

// SRTT after a round-trip sample: the sample itself while SRTT is exactly 1 s (no sample yet),
// otherwise 0.9 * srtt + (1 - 0.9) * sample in double precision, truncated to nanoseconds.
std::chrono::nanoseconds SmoothedRTT(std::chrono::nanoseconds srtt,
                                     std::chrono::nanoseconds sample);

}  // namespace tcp::socket
