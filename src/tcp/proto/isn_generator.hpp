#pragma once
// Initial sequence numbers: one tick every 4 ms since the node started, read from the clock
// rather than counted by a thread that wakes 250 times a second.

#include <cstdint>

namespace proto {

// Marks the start of the clock (tick 0). Called once by the node's start-up.
void StartISNClock();
// The current tick count, wrapping at 2^32.
std::uint32_t CurrentISN();

}  // namespace proto
