#pragma once
// Construction of a connection's segments. Callers hold the connection's lock.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "tcp/machine_data.hpp"
#include "tcp/outbox.hpp"
#include "wire/tcp_segment.hpp"

namespace tcp {

// The flags of an acknowledgement, and of a data segment, which acknowledges too: ACK, with FIN
// while our FIN is out unacknowledged and nothing was sent past it (FIN_WAIT_1, LAST_ACK), so
// that every such segment repeats the FIN. A segment without the ACK bit is dropped by standard
// peers in every synchronized state.
std::uint8_t AckFlags(const MachineData& conn);

// A segment with the connection's ports, acknowledgement number (AckField), advertised window
// (low 16 bits), the flags given and the checksum filled in. The payload is not copied.
// Records the window advertised.
// In the standard profile it carries the connection's options (SegmentOptions, or `options`
// where given) and a scaled window.
wire::TcpPacket CreateTCPPacket(MachineData& conn, Seq seq, std::uint8_t flags,
                                std::span<const std::uint8_t> payload = {},
                                std::shared_ptr<const void> storage = nullptr,
                                const wire::OptionBytes* options = nullptr);

// The options a standard-profile segment after the handshake carries: timestamps and SACK
// blocks where agreed. None in the classic profile.
wire::OptionBytes SegmentOptions(const MachineData& conn);

// The same segment carrying another acknowledgement number where given (the FIN and its
// resends, an ACK of the peer's FIN, a reset).
wire::TcpPacket CreateTCPPacketWithFlags(MachineData& conn, Seq seq, std::uint8_t flags,
                                         std::optional<Seq> ack = std::nullopt);

// The handshake's segment at Iss: the client's SYN, or the SYN+ACK `answering` the client's
// SYN. A SYN+ACK to a standard stack announces our segment size: without it such a peer would
// send 536-byte segments (RFC 9293 3.7.1). Everything else keeps its 20-byte header.
wire::TcpPacket CreateHandshakePacket(MachineData& conn, bool answering);

// Marshals a segment without data into the outbox.
void Queue(Outbox& out, const wire::TcpPacket& p);
// An acknowledgement carrying SndNxt and the current AckField and window.
void QueueAck(MachineData& conn, Outbox& out);

}  // namespace tcp
