#pragma once
// SYN cookies: a listener whose half-open backlog is full answers a SYN without keeping
// anything. The SYN+ACK's sequence number is a keyed hash of the four numbers, the client's
// sequence number and a coarse clock, with the little the connection needs later (whether the
// client is a standard stack, and its segment size) in the low three bits. The client's ACK
// brings it back one higher; a valid one rebuilds the connection as if it had waited.
//
// Nothing is lost for a node's client: it sends no options, so there is nothing to remember,
// and it answers the SYN+ACK with its ACK at once. What a cookie cannot give is the resends of
// the SYN+ACK: a client whose ACK is lost and that then sends nothing is not heard. Only a
// flood's clients take that road (as in standard stacks, RFC 4987 3.6).

#include <cstdint>
#include <optional>

#include "tcp/machine_data.hpp"
#include "tcp/records.hpp"
#include "util/clock.hpp"

namespace tcp {

// The cookie for a SYN at `client_isn` from `id`'s remote end, made at `now`; nullopt when the
// client asked for a segment size below the smallest a cookie can hold (it is then not
// answered, and sends its SYN again).
std::optional<std::uint32_t> MakeSynCookie(const SocketIdentifier& id, std::uint32_t client_isn,
                                           const PeerDialect& peer, util::Clock::time_point now);

// What a cookie made within the last one to two minutes for the same SYN says of the client:
// `cookie` is the ACK's acknowledgement number minus one, `client_isn` its sequence number
// minus one. nullopt for anything else.
std::optional<PeerDialect> CheckSynCookie(const SocketIdentifier& id, std::uint32_t client_isn,
                                          std::uint32_t cookie, util::Clock::time_point now);

}  // namespace tcp
