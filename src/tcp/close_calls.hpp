#pragma once
// Shutting down one or both directions of a connection, and closing it.

#include "tcp/conn.hpp"
#include "tcp/machine_calls.hpp"
#include "tcp/node_info.hpp"

namespace proto {

using tcp::socket::kShutdownBoth;
using tcp::socket::kShutdownRead;
using tcp::socket::kShutdownWrite;

// Direction 1 (write): sets WriteClose; from ESTABLISHED or CLOSE_WAIT the FIN follows once
// everything written is acknowledged. Direction 2 (read): sets ReadClose only. Any other
// value: read, then write. Never waits.
void VShutdown(info::NodeInfo& node, const std::shared_ptr<tcp::socket::VTCPConn>& conn,
               int direction);

// Shuts down whichever directions are still open.
void VCloseConn(info::NodeInfo& node, const std::shared_ptr<tcp::socket::VTCPConn>& conn);

}  // namespace proto
