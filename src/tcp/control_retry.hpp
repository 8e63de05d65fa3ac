#pragma once
// When the SYN, the SYN+ACK and the FIN go again, and when the procedure gives up. Classic: the
// fixed schedule of retry.hpp (resends at 2, 6 and 12 s, given up at 20 s). Standard: the
// connection's RFC 6298 timer, as data has it: the SYN's wait is the initial RTO of 1 s
// (RFC 6298 2.1), the FIN's the connection's current RTO, each doubled at every expiry
// (RFC 6298 5.5) up to its ceiling; the procedure gives up once retransmissions have gone
// unanswered for kStandardSynGiveUp (a SYN or SYN+ACK) or kStandardGiveUp (a FIN), counted from
// the first expiry as for data (RFC 9293 3.8.3).

#include <chrono>

#include "tcp/machine_data.hpp"

namespace tcp {

// RFC 9293 3.8.3: R2 for a SYN covers at least 3 minutes of retransmissions.
inline constexpr std::chrono::minutes kStandardSynGiveUp{3};

// The segment went for the first time: the wait of attempt 0 begins.
void StartRetries(MachineData& conn, util::Clock::time_point now);
// The current attempt's wait begins again (a repeated SYN: the client has not heard us yet).
void RestartRetryWait(MachineData& conn, util::Clock::time_point now);
// The current attempt's wait ended unanswered (the caller has reported it): false when the
// procedure gives up; else the next attempt's wait begins and the caller sends the segment again.
bool NextRetry(MachineData& conn, util::Clock::time_point now);
// The handshake completed: in the standard profile the give-up count ends, and after a SYN
// that went again the RTO restarts at 3 s until the first sample (RFC 6298 5.7).
void HandshakeRetriesDone(MachineData& conn);

}  // namespace tcp
