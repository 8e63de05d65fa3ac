#pragma once
// Initial sequence numbers: one tick every 4 ms since the node started, read from the clock
// rather than counted by a thread that wakes 250 times a second.

#include <cstdint>

namespace proto {

// Marks the start of the clock (tick 0). Called once by the node's start-up.
void StartISNClock();
// The initial sequence number for a connection with these four numbers.
std::uint32_t CurrentISN(std::uint32_t local_ip, std::uint16_t local_port, std::uint32_t remote_ip,
                         std::uint16_t remote_port);

}  // namespace proto
