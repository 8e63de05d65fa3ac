#pragma once
// Building segments from the send ring; shared by the sender and the receive path's fast
// retransmission. Callers hold the connection's lock.

#include <cstdint>
#include <vector>

#include "tcp/socket/machine_data.hpp"

namespace tcp::socket {

// The marshalled segment carrying the n send-ring bytes at seq: one allocation, one copy
// (also when the bytes wrap around the ring).
std::vector<std::uint8_t> MarshalFromSendRing(MachineData& conn, Seq seq, std::uint32_t n);

// The oldest recorded segment again, without its already acknowledged bytes: those may have
// been overwritten in the ring by newer writes. Requires SentSegments non-empty.
std::vector<std::uint8_t> MarshalOldestSegment(MachineData& conn);

// The oldest recorded segment goes out again: nothing in flight now gives a round-trip sample.
void MarkRetransmission(MachineData& conn);

// Loss reaction under "tahoe" (a timeout or a third duplicate acknowledgement): Ssthresh
// becomes half of what was in flight (at least two segments), Cwnd one segment, and sending
// goes back to the oldest unacknowledged byte, to go forward again in slow start. The records
// of what was in flight go; the segments sent again are recorded anew, without round-trip
// samples up to the highest byte sent before.
void RestartFromLoss(MachineData& conn);

}  // namespace tcp::socket
