#pragma once
// The per-connection sender task and its retransmission timer.

#include <chrono>
#include <memory>

#include "tcp/socket/conn.hpp"

namespace tcp::socket {

// Starts the sender thread (detached; it holds a reference to the connection). Wake it with
// TriggerSendChan.TrySend(true) after putting data into the send ring. It ends when it gives up
// after its retransmissions or when the connection is CLOSED; then SenderDone is set, both
// channels are closed and waiters are notified.
void StartSender(const std::shared_ptr<VTCPConn>& conn);

// Timeout = clamp(floor(1.3 * SRTT), 100 ms, 5 s) * multiplier; moves ReceiveTimeout and the
// retransmission timer (only the latest deadline counts).
void SetRTO(VTCPConn& conn, int multiplier);
// The same for callers that already hold SendingFieldsMtx exclusively.
void SetRTOLocked(VTCPConn& conn, int multiplier);

// Timer-thread callback of RtoTimer: re-arms for a later ReceiveTimeout, otherwise signals
// RetransmissionChan when segments are outstanding. Never blocks.
void OnRtoTimer(VTCPConn& conn);

// The timeout SetRTO would use for an SRTT and multiplier.
std::chrono::nanoseconds ComputeRTO(std::chrono::nanoseconds srtt, int multiplier);

}  // namespace tcp::socket
