#pragma once
// Reading and writing on an open connection: they run on the node's loop, wait there until
// they can go on, and return as soon as the connection can no longer satisfy them.

#include <cstdint>
#include <span>

#include "tcp/conn.hpp"
#include "tcp/node_info.hpp"
#include "util/result.hpp"

namespace tcp {

// Waits until at least one byte is unread, then copies up to buffer.size() of them. Returns
// the count; ErrEOF once no more data can arrive and nothing is left (the peer has closed, or
// the connection has ended or never opened); ErrConnectionReset after the peer's reset.
util::Result<int> VRead(tcp::NodeInfo& node, const std::shared_ptr<tcp::VTCPConn>& conn,
                        std::span<std::uint8_t> buffer);

// Puts all of `data` into the send buffer; the data leaves as the windows allow. Data that
// does not fit goes in piece by piece as acknowledgements free room (a quarter of the buffer,
// or the rest of the data, at a time). Returns data.size(); fewer when the connection stopped
// sending after some bytes were queued (they still leave, and the next call fails); and
// ErrConnectionClosed (or ErrConnectionReset) when it can no longer send at all.
util::Result<int> VWrite(tcp::NodeInfo& node, const std::shared_ptr<tcp::VTCPConn>& conn,
                         std::span<const std::uint8_t> data);

}  // namespace tcp
