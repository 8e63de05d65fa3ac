#pragma once
// Sending side of a connection: new data within the windows, the acknowledgements that release
// it, zero-window probes, and the retransmission timer. Runs on the network loop, which owns
// the connection; segments go to the outbox.

#include <chrono>
#include <cstdint>
#include <vector>

#include "ip/packet.hpp"
#include "tcp/machine_data.hpp"
#include "tcp/outbox.hpp"
#include "wire/tcp_segment.hpp"

namespace tcp {

// Sends what was written and not yet sent, in segments of at most 1360 bytes within the
// usable window; with a zero peer window sends a one-byte probe at most once a second
// (RFC 9293 3.8.6.1). `full_only`: when data was in flight before the pass, only whole segments
// go; the rest waits for the next acknowledgement (Nagle's rule, RFC 896 and RFC 1122 4.2.3.4),
// so small writes in a row do not become small segments.
void SendingPass(MachineData& conn, util::Clock::time_point now, Outbox& out,
                 bool full_only = false);

// Acknowledgement side of an arriving segment: congestion control under "tahoe", duplicate
// acknowledgements and fast retransmit, SndUna, RTT sampling, the peer's window and
// the retransmission timer; then sends what the acknowledgement made room for.
void TakeAcknowledgement(MachineData& conn, const wire::TcpPacket& segment,
                         util::Clock::time_point now, Outbox& out);

// The zero-window probe deadline passed: probe again or, with the window open, send.
void OnProbeDue(MachineData& conn, util::Clock::time_point now, Outbox& out);

// The retransmission deadline passed with data in flight: give up after the third resend
// without an answer (the connection is CLOSED then); otherwise resend the oldest segment and
// recover the rest one hole per acknowledgement, or under "tahoe" restart from one segment at
// the oldest unacknowledged byte.
void OnRetransmissionDue(MachineData& conn, util::Clock::time_point now, Outbox& out);

// The retransmission deadline: the round-trip estimate's timeout times multiplier from now;
// only the latest deadline counts.
void SetRTO(MachineData& conn, int multiplier, util::Clock::time_point now);

// The marshalled segment carrying the n send-ring bytes at seq: one allocation, one copy
// (also when the bytes wrap around the ring), one encode of the header.
ip::PacketBuffer MarshalFromSendRing(MachineData& conn, Seq seq, std::uint32_t n);
// The bytes a sending pass may still send: 0 when none wait, or on the pass's first step
// while the peer's window is closed (then a probe goes, at most once a second).
std::uint32_t WaitingToSend(MachineData& conn, bool first, util::Clock::time_point now,
                            Outbox& out);
// A one-byte probe of the peer's zero window at SndNxt; the next one is due a second later.
void SendProbe(MachineData& conn, util::Clock::time_point now, Outbox& out);

}  // namespace tcp
