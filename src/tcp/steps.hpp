#pragma once
// The machine's dispatch of its inputs to its steps (see machine.hpp for the machine itself).
// Each runs with the time passed in and leaves what it produced in the outbox; none waits.

#include <optional>

#include "tcp/machine_data.hpp"
#include "tcp/outbox.hpp"
#include "wire/tcp_segment.hpp"

namespace tcp {

// The only way to change a connection's state. Wakes waiting calls; CLOSED drops every
// deadline.
void SetState(MachineData& conn, SocketState state, Outbox& out);

// A segment of this connection arrived (its checksum already verified).
void OnSegment(MachineData& conn, const wire::TcpPacket& segment, util::Clock::time_point now,
               Outbox& out);

// Time passed: does whatever is due at `now`.
void OnTimer(MachineData& conn, util::Clock::time_point now, Outbox& out);

// The event that reports an opening ended this way.
EventKind OpeningEvent(OpenOutcome how);

// The earliest deadline still ahead (retransmission, probe, retry, time-wait), if any.
std::optional<util::Clock::time_point> NextDeadline(const MachineData& conn);

}  // namespace tcp
