#pragma once
// SYN cookies: a listener whose half-open backlog is full answers a SYN without keeping
// anything. The SYN+ACK's sequence number is a keyed hash of the four numbers, the client's
// sequence number and a coarse clock, with the little the connection needs later in its low
// four bits (whether the client is a standard stack, its segment size, whether it sends
// timestamps). The client's ACK brings it back one higher; a valid one rebuilds the connection
// as if it had waited.
//
// A standard stack that sends timestamps has the rest in the SYN+ACK's timestamp, as standard
// stacks do it: its low five bits hold the client's window shift and whether it permits SACK,
// the client echoes it in every segment, and the hash covers those bits too. Without
// timestamps there is nowhere to keep them, so such a SYN+ACK offers neither window scaling
// nor SACK, and the connection goes on without them.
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
#include "wire/tcp_options.hpp"

namespace tcp {

struct SynCookie {
  std::uint32_t Isn = 0;  // the SYN+ACK's sequence number
  // What the SYN+ACK answers and the rebuilt connection will know of the client: its segment
  // size as the cookie holds it, and its options as far as the cookie keeps them.
  PeerDialect Kept;
  // The SYN+ACK's timestamp clock: `now` set back to the last millisecond whose low bits
  // carry the options, so that the connection's later timestamps never go backwards.
  util::Clock::time_point Stamp;
};

// The cookie for a SYN at `client_isn` from `id`'s remote end, made at `now`; nullopt when the
// client asked for a segment size below the smallest a cookie can hold (it is then not
// answered, and sends its SYN again).
std::optional<SynCookie> MakeSynCookie(const SocketIdentifier& id, std::uint32_t client_isn,
                                       const PeerDialect& peer, util::Clock::time_point now);

// What a cookie made within the last one to two minutes for the same SYN says of the client:
// `cookie` is the ACK's acknowledgement number minus one, `client_isn` its sequence number
// minus one, `ts` the ACK's timestamps where it carries them. nullopt for anything else.
std::optional<PeerDialect> CheckSynCookie(const SocketIdentifier& id, std::uint32_t client_isn,
                                          std::uint32_t cookie,
                                          const std::optional<wire::Timestamps>& ts,
                                          util::Clock::time_point now);

}  // namespace tcp
