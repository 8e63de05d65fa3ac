#pragma once
// The sending side of a standard-profile connection: new data within the smaller of the
// congestion window and the peer's window, loss recovery by the scoreboard (RFC 6675 with SACK;
// without SACK the same scoreboard with NewReno's partial acknowledgements, RFC 6582, or
// Reno's single retransmission, RFC 5681), the RFC 6298 timer with back-off, and a give-up
// after kStandardGiveUp of unanswered retransmissions. The classic sender (sender.hpp) hands
// its inputs here for such connections.

#include "tcp/machine_data.hpp"
#include "tcp/outbox.hpp"
#include "wire/tcp_segment.hpp"

namespace tcp {

void StandardSendingPass(MachineData& conn, util::Clock::time_point now, Outbox& out,
                         bool full_only);
void StandardTakeAcknowledgement(MachineData& conn, const wire::TcpPacket& segment,
                                 util::Clock::time_point now, Outbox& out);
// The retransmission deadline: a tail loss probe's, or the timeout's (RFC 8985 7.2).
void StandardRetransmissionDue(MachineData& conn, util::Clock::time_point now, Outbox& out);
// RFC 6298 5.1 and 5.3: the timeout restarts; a tail loss probe is armed before it where one
// may go.
void ArmStandardTimer(MachineData& conn, util::Clock::time_point now);

// The window rule of the connection (made on first use).
WindowRule& RuleOf(MachineData& conn);
// What the sender counts as in the network: the scoreboard's pipe, less a segment per
// duplicate acknowledgement when the peer reports no SACK blocks (each says one segment left).
std::uint32_t InFlightEstimate(const MachineData& conn);
// The peer's window of an arriving segment after the handshake, scaled as agreed.
std::uint32_t PeerWindowOf(const MachineData& conn, const wire::TcpPacket& segment);
// RFC 7323 5.3 (PAWS): false for a segment whose timestamp is older than the peer's latest
// (modulo 2^32, while that one is younger than kPawsIdle), an old duplicate that the caller
// answers with an acknowledgement and drops. Else keeps the timestamp of a segment that starts
// at or before the next byte expected, for the echo (RFC 7323 4.3). A segment without a
// timestamp is taken, as standard stacks take it.
bool StandardSegmentArrived(MachineData& conn, const wire::TcpPacket& segment);

}  // namespace tcp
