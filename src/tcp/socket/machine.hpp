#pragma once
// The connection state machine's inputs. Each runs under the connection's lock, with the time
// passed in, and leaves what it produced in the outbox; none of them waits.

#include <optional>

#include "tcp/packet/tcp_packet.hpp"
#include "tcp/socket/conn.hpp"
#include "tcp/socket/outbox.hpp"

namespace tcp::socket {

// The only way to change a connection's state. Wakes waiting calls; CLOSED drops every
// deadline.
void SetState(VTCPConn& conn, SocketState state, Outbox& out);

// A segment of this connection arrived (its checksum already verified).
void OnSegment(VTCPConn& conn, const packet::TcpPacket& segment, util::Clock::time_point now,
               Outbox& out);

// Time passed: does whatever is due at `now`.
void OnTimer(VTCPConn& conn, util::Clock::time_point now, Outbox& out);

// The earliest deadline still ahead (retransmission, probe, retry, time-wait), if any.
std::optional<util::Clock::time_point> NextDeadline(const VTCPConn& conn);

}  // namespace tcp::socket
