#pragma once
// Building segments from the send ring; shared by the sender and the receive path's fast
// retransmission. Callers hold the connection's lock.

#include <cstdint>
#include <vector>

#include "tcp/socket/machine_data.hpp"

namespace tcp::socket {

// The marshalled segment carrying the n send-ring bytes at seq: one allocation, one copy
// (also when the bytes wrap around the ring).
std::vector<std::uint8_t> MarshalFromSendRing(MachineData& conn, std::uint32_t seq,
                                              std::uint32_t n);

// The oldest recorded segment again, without its already acknowledged bytes: those may have
// been overwritten in the ring by newer writes. Requires SentSegmentsMetadata non-empty.
std::vector<std::uint8_t> MarshalOldestSegment(MachineData& conn);

// The oldest recorded segment goes out again: nothing in flight now gives a round-trip sample.
void MarkRetransmission(MachineData& conn);

// Loss reaction under "tahoe": halve Ssthresh while Cwnd < Ssthresh, otherwise Cwnd; neither
// falls below one segment.
void ShrinkCongestionWindow(MachineData& conn);

}  // namespace tcp::socket
