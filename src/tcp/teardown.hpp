#pragma once
// Closing a connection: our FIN once everything written is acknowledged, its resends, the
// peer's FIN, time-wait. Runs on the network loop, which owns the connection.
//
// Unlike RFC 9293, our FIN does not consume a sequence number on this side: SndNxt stays where
// it was, and the acknowledgement numbers of the close sequence (CLOSE_WAIT acknowledges the
// FIN's number plus one, LAST_ACK repeats the peer's FIN number) are what peers of this system
// expect. An acknowledgement of our FIN is recognised by its number (past FinSeq: peers of
// this system add one in CLOSE_WAIT and TIME_WAIT, standard peers count the FIN), and in
// LAST_ACK also by a pure ACK whose sequence number is FinRcvNxt.

#include "tcp/machine_data.hpp"
#include "tcp/outbox.hpp"
#include "wire/tcp_segment.hpp"

namespace tcp {

// The application shut down writing: the FIN follows once everything written is acknowledged.
void RequestClose(MachineData& conn, util::Clock::time_point now, Outbox& out);

// Sends the FIN if a close was requested and everything written is acknowledged:
// ESTABLISHED -> FIN_WAIT_1, CLOSE_WAIT -> LAST_ACK.
void SendFinWhenDrained(MachineData& conn, util::Clock::time_point now, Outbox& out);

// Whether `segment` acknowledges our FIN; moves FIN_WAIT_1 -> FIN_WAIT_2, CLOSING -> TIME_WAIT,
// LAST_ACK -> CLOSED when it does.
void CheckFinAcknowledged(MachineData& conn, const wire::TcpPacket& segment,
                          util::Clock::time_point now, Outbox& out);

// The peer's FIN at `fin_seq` (after its data). Taken once RcvNxt has reached it; a FIN ahead of
// missing data waits for them. Returns true when an acknowledgement of it was queued.
bool TakePeerFin(MachineData& conn, Seq fin_seq, Seq fin_ack, util::Clock::time_point now,
                 Outbox& out);

// Deadlines of the close: FIN resends and give-up, end of TIME_WAIT and of an abandoned
// FIN_WAIT_2.
void OnCloseTimers(MachineData& conn, util::Clock::time_point now, Outbox& out);

// Enough of FIN_WAIT_2 after a full close: the peer is not going to send its FIN.
inline constexpr std::chrono::seconds kFinWait2Timeout{60};
inline constexpr std::chrono::seconds kTimeWait{10};

}  // namespace tcp
