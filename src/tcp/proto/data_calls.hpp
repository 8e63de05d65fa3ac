#pragma once
// Reading and writing on an open connection.

#include <cstdint>
#include <span>
#include <utility>

#include "tcp/socket/conn.hpp"
#include "util/error.hpp"

namespace proto {

// Waits until at least one byte is unread, then copies up to buffer.size() of them. Returns
// (count, no error), or (-1, ErrEOF) once no more data can arrive and nothing is left: the peer
// has closed (CLOSE_WAIT), the connection is LAST_ACK, TIME_WAIT or CLOSED, or it never finished
// opening and never will.
std::pair<int, util::Error> VRead(tcp::socket::VTCPConn& conn, std::span<std::uint8_t> buffer);

// Puts all of `data` into the send buffer and wakes the sender. Data longer than the buffer is
// written in pieces that fit, each waiting for room. Returns (data.size(), no error), or the
// bytes queued so far and ErrConnectionClosed when the connection's sender has ended (nothing
// would ever send the data or free room).
std::pair<int, util::Error> VWrite(tcp::socket::VTCPConn& conn, std::span<const std::uint8_t> data);

}  // namespace proto
