#pragma once
// The acceptability checks of a synchronized connection (RFC 9293 3.10.7.4) with their
// defences against segments that someone other than the peer made up (RFC 5961): such a sender
// knows the four addresses and may hit the receive window, but it does not know the exact next
// sequence number nor what we have sent. A peer's own segments always pass.

#include "tcp/machine_data.hpp"
#include "tcp/outbox.hpp"
#include "wire/tcp_segment.hpp"

namespace tcp {

// The largest window a peer can offer: the window field is 16 bits and never scaled here.
inline constexpr std::uint32_t kMaxSendWindow = 65535;
// Challenge acknowledgements a connection sends at most per kChallengeAckPeriod (RFC 5961 7).
inline constexpr int kChallengeAckLimit = 10;
inline constexpr std::chrono::seconds kChallengeAckPeriod{1};

// What to do with a reset whose sequence number is checked.
enum class ResetCheck : std::uint8_t { Accept, Challenge, Drop };

// RFC 5961 3.2 (RFC 9293 3.10.7.4, the second check): a reset ends the connection only at
// exactly the next sequence number expected (the peer's FIN counted); elsewhere in the receive
// window it is answered with a challenge ACK, outside it dropped.
ResetCheck CheckReset(const MachineData& conn, const wire::TcpPacket& segment);

// RFC 5961 5.2 (RFC 9293 3.10.7.4, the fifth check): the acknowledgement number lies in
// [SndUna - kMaxSendWindow, HighestSent + 1]: it does not count a zero-window probe byte nor
// our FIN, which a peer may acknowledge.
bool AcknowledgementAcceptable(const MachineData& conn, const wire::TcpPacket& segment);

// Queues an acknowledgement of where we are, unless the connection has sent its limit of them
// in the current period. The peer answers it with a segment that passes the checks.
void QueueChallengeAck(MachineData& conn, util::Clock::time_point now, Outbox& out);

}  // namespace tcp
