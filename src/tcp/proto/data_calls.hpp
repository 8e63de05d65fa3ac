#pragma once
// Reading and writing on an open connection: they wait on the connection's condition and
// return as soon as the connection can no longer satisfy them.

#include <cstdint>
#include <span>
#include <utility>

#include "tcp/info/info.hpp"
#include "tcp/socket/conn.hpp"
#include "util/error.hpp"

namespace proto {

// Waits until at least one byte is unread, then copies up to buffer.size() of them. Returns
// (count, no error); (-1, ErrEOF) once no more data can arrive and nothing is left (the peer
// has closed, or the connection has ended or never opened); (-1, ErrConnectionReset) after
// the peer's reset.
std::pair<int, util::Error> VRead(info::NodeInfo& node,
                                  const std::shared_ptr<tcp::socket::VTCPConn>& conn,
                                  std::span<std::uint8_t> buffer);

// Puts all of `data` into the send buffer; the data leaves as the windows allow. Data that
// does not fit goes in piece by piece as acknowledgements free room (a quarter of the buffer,
// or the rest of the data, at a time). Returns (data.size(),
// no error), or the bytes queued so far and ErrConnectionClosed (or ErrConnectionReset) when
// the connection can no longer send.
std::pair<int, util::Error> VWrite(info::NodeInfo& node,
                                   const std::shared_ptr<tcp::socket::VTCPConn>& conn,
                                   std::span<const std::uint8_t> data);

}  // namespace proto
