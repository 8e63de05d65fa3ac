#pragma once
// The non-waiting halves of the socket calls, run on the network loop; the waiting is done by
// the V* calls.

#include <cstdint>
#include <span>

#include "tcp/machine_data.hpp"
#include "tcp/outbox.hpp"

namespace tcp {

inline constexpr int kShutdownWrite = 1;
inline constexpr int kShutdownRead = 2;
inline constexpr int kShutdownBoth = 3;

// Puts data (at most FreeSendRoom() bytes) after LastByteWritten and sends what the windows
// allow.
void WriteData(MachineData& conn, std::span<const std::uint8_t> data, util::Clock::time_point now,
               Outbox& out);

// Copies up to buffer.size() unread bytes out and returns how many. A read that reopens a
// window too small for a segment tells the peer at once.
std::uint32_t ReadData(MachineData& conn, std::span<std::uint8_t> buffer, Outbox& out);

// Direction 1 (write): sets WriteClose and starts the close from ESTABLISHED or CLOSE_WAIT (the
// FIN follows the data). Direction 2 (read): sets ReadClose only. Any other value: both.
void Shutdown(MachineData& conn, int direction, util::Clock::time_point now, Outbox& out);

}  // namespace tcp
