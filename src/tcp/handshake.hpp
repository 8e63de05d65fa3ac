#pragma once
// The three-way handshake of both sides (RFC 9293 3.5), on the network loop that owns the
// connection.

#include "tcp/machine_data.hpp"
#include "tcp/outbox.hpp"
#include "wire/tcp_segment.hpp"

namespace tcp {

// Client: sends the SYN (sequence number ISN; the first data byte is ISN + 1) and starts the
// retry schedule.
void StartConnect(MachineData& conn, util::Clock::time_point now, Outbox& out);
// Server: sends the SYN+ACK answering the client's SYN and starts the retry schedule.
void StartAccept(MachineData& conn, util::Clock::time_point now, Outbox& out);

// Server: the SYN+ACK went out earlier as a cookie and kept nothing (syn_cookies.hpp); the
// connection takes up where it would be had it sent it itself.
void ResumeAccept(MachineData& conn, util::Clock::time_point now);

// A segment for a connection in SYN_SENT or SYN_RECEIVED. Returns true when it completed the
// handshake and the rest of it (data, FIN) is for the synchronized connection.
bool OnOpeningSegment(MachineData& conn, const wire::TcpPacket& segment,
                      util::Clock::time_point now, Outbox& out);

// The handshake's retry deadline: resend, or give up after the fourth wait.
void OnOpeningTimer(MachineData& conn, util::Clock::time_point now, Outbox& out);

}  // namespace tcp
