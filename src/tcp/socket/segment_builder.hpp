#pragma once
// Construction and output of a connection's segments.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "tcp/packet/send_request.hpp"
#include "tcp/packet/tcp_packet.hpp"
#include "tcp/socket/conn.hpp"

namespace tcp::socket {

// A segment with the connection's ports, acknowledgement number (AckN, +1 in CLOSE_WAIT),
// advertised window (low 16 bits), the flag byte of its current state and the checksum filled
// in. The payload is not copied: it must stay alive until the segment is marshalled, or pass
// `storage` to keep it alive.
packet::TcpPacket CreateTCPPacket(const VTCPConn& conn, std::uint32_t seq,
                                  std::span<const std::uint8_t> payload = {},
                                  std::shared_ptr<const void> storage = nullptr);

// Request to the peer from the local address carrying the marshalled segment.
packet::SendPacketRequest MakeSendRequest(const VTCPConn& conn, std::vector<std::uint8_t> bytes);

// Marshals the segment and hands it to conn.Emit. Call without holding SendingFieldsMtx.
void EmitTCPPacket(const VTCPConn& conn, const packet::TcpPacket& p);

}  // namespace tcp::socket
