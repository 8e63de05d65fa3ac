#pragma once
// Construction of a connection's segments, on the network loop that owns the connection, each
// written once into the buffer it leaves in.

#include <cstdint>
#include <optional>
#include <span>

#include "ip/packet.hpp"
#include "tcp/machine_data.hpp"
#include "tcp/outbox.hpp"
#include "wire/tcp_segment.hpp"

namespace tcp {

// The flags of an acknowledgement, and of a data segment, which acknowledges too: ACK, with FIN
// while our FIN is out unacknowledged and nothing was sent past it (FIN_WAIT_1, LAST_ACK), so
// that every such segment repeats the FIN. A segment without the ACK bit is dropped by standard
// peers in every synchronized state.
std::uint8_t AckFlags(const MachineData& conn);

// The header of the connection's segment at seq: its ports, the acknowledgement number
// (AckField), the flags given and the advertised window (low 16 bits; scaled in the standard
// profile), which it records as advertised.
wire::TCPHeaderFields SegmentHeader(MachineData& conn, Seq seq, std::uint8_t flags);

// Writes header `h` with `options` into the front of `segment` (the payload already behind
// them) and the checksum for the connection's addresses: the one encode of every segment.
void Seal(const MachineData& conn, const wire::TCPHeaderFields& h,
          std::span<const std::uint8_t> options, std::span<std::uint8_t> segment);

// The options a standard-profile segment after the handshake carries: timestamps and SACK
// blocks where agreed. None in the classic profile.
wire::OptionBytes SegmentOptions(const MachineData& conn);

// A segment without data with the connection's header (SegmentHeader), carrying another
// acknowledgement number where given (the FIN and its resends, an ACK of the peer's FIN, a
// reset), and in the standard profile its options (SegmentOptions).
ip::PacketBuffer CreateTCPPacket(MachineData& conn, Seq seq, std::uint8_t flags,
                                 std::optional<Seq> ack = std::nullopt);

// The handshake's segment at Iss: the client's SYN, or the SYN+ACK `answering` the client's
// SYN. A SYN+ACK to a standard stack announces our segment size: without it such a peer would
// send 536-byte segments (RFC 9293 3.7.1). Everything else keeps its 20-byte header.
ip::PacketBuffer CreateHandshakePacket(MachineData& conn, bool answering);

// An acknowledgement carrying SndNxt and the current AckField and window.
void QueueAck(MachineData& conn, Outbox& out);

}  // namespace tcp
