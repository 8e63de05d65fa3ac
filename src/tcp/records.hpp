#pragma once
// Small records shared by the sender, the receive path and the demultiplexer.

#include <cstdint>
#include <memory>
#include <span>

#include "tcp/seq.hpp"
#include "util/clock.hpp"
#include "wire/tcp_segment.hpp"

namespace tcp {

// One sent data segment not yet wholly acknowledged.
struct Segment {
  Seq StartSeq;
  Seq EndSeq;                             // exclusive
  util::Clock::time_point SentTimestamp;  // first transmission
  // Sent before a retransmission: its acknowledgement may answer either transmission, or have
  // waited for the repaired gap, so it gives no round-trip sample (Karn's rule).
  bool NoSample = false;
  // The standard profile's scoreboard (sack_scoreboard.hpp); unused in the classic profile.
  bool Sacked = false;                 // the peer holds it (RFC 2018)
  bool Lost = false;                   // taken for lost (RFC 6675 IsLost, or a timeout)
  bool Retransmitted = false;          // sent again since it was taken for lost
  util::Clock::time_point LastSent{};  // its latest transmission
};

// The four numbers that name a connection, seen from this node.
struct SocketIdentifier {
  std::uint32_t LocalIPAddress = 0;
  std::uint16_t LocalPort = 0;
  std::uint32_t RemoteIPAddress = 0;
  std::uint16_t RemotePort = 0;

  bool operator==(const SocketIdentifier&) const = default;
};

}  // namespace tcp
