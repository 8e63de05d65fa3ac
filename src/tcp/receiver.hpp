#pragma once
// The receive path of a synchronized connection.

#include "tcp/machine_data.hpp"
#include "tcp/outbox.hpp"
#include "wire/tcp_segment.hpp"

namespace tcp {

// Data side: in-order data into the ring (held early arrivals merged behind it), data ahead of
// RcvNxt held. Returns true when the segment must be answered with an acknowledgement: it
// carried data (taken, held, old or outside the window alike), or it is an empty segment from
// before RcvNxt (a standard peer's zero-window probe; RFC 9293 3.10.7.4 acknowledges what is
// not acceptable). Held data is a copy of the payload.
bool TakeData(MachineData& conn, const wire::TcpPacket& segment, Outbox& out);

}  // namespace tcp
