#pragma once
// The demultiplexer of arriving TCP segments.

#include <cstdint>
#include <memory>
#include <vector>

#include "tcp/info/info.hpp"
#include "tcp/packet/tcp_packet.hpp"
#include "tcp/socket/conn.hpp"

namespace ipstack {
struct IPPacket;
}

namespace proto {

// What happens to a segment that matched a connection.
enum class DemuxAction {
  Drop,
  HandOver,      // to the connection's open or close procedure (see handover.hpp)
  ReAck,         // answer a repeated SYN+ACK with the current acknowledgement
  PassiveClose,  // the peer's FIN: start the passive close
  Receive,       // the connection's receive path
};

const char* DemuxActionName(DemuxAction a);

// The rules for a segment of a known connection, by its flag byte (compared whole), the
// connection's state and whether the destination port has a listener. A FIN is taken only when
// it is the next byte expected, so that no position before it is handed to the application as
// data before it arrived.
DemuxAction ClassifySegment(const tcp::socket::VTCPConn& conn,
                            const packet::TCPHeaderFields& header, bool listening_port);

// Handles one arriving IP packet of protocol 6 on the calling task. Malformed segments (too
// short, data offset past the end, wrong checksum) are dropped first. Never waits for another
// task: a hand-over nobody has opened and a full or closed listener queue drop the segment.
void TCPPacketHandler(ipstack::IPPacket& packet, info::NodeInfo& node);

// Applies the rules to segments of `conn` that arrived earlier and were held back, on the
// calling task but never at the same time as an arriving packet is handled.
void DeliverHeldSegments(info::NodeInfo& node, const std::shared_ptr<tcp::socket::VTCPConn>& conn,
                         std::vector<packet::TcpPacket> segs);

}  // namespace proto
