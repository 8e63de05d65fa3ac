#pragma once
// Keep-alive of a connection that waits for the peer's data (RFC 9293 3.8.4 and RFC 1122
// 4.2.3.6): after a while
// without a segment from the peer, an empty ACK one sequence number before the next one it
// expects. Every peer answers that with an acknowledgement (a node takes it for an old segment,
// a standard stack for a keep-alive), which restarts the wait; when several in a row go
// unanswered the peer is gone and the connection ends as timed out.

#include <chrono>

#include "tcp/machine_data.hpp"
#include "tcp/outbox.hpp"

namespace tcp {

// Silence before the first probe, then between probes; the connection ends after
// kKeepAliveProbes unanswered ones, kKeepAliveIdle + kKeepAliveProbes * kKeepAliveInterval
// after the peer was last heard: a minute.
inline constexpr std::chrono::seconds kKeepAliveIdle{20};
inline constexpr std::chrono::seconds kKeepAliveInterval{10};
inline constexpr int kKeepAliveProbes = 4;

// Starts (or stops) the keep-alive, counting the silence from now.
void SetKeepAlive(MachineData& conn, bool on, util::Clock::time_point now);
// The peer was heard: the silence starts over.
void PeerHeard(MachineData& conn, util::Clock::time_point now);
// Sends the probe that is due, or ends the connection when the peer left enough unanswered.
void OnKeepAliveDue(MachineData& conn, util::Clock::time_point now, Outbox& out);

}  // namespace tcp
