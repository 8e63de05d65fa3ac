#pragma once
// Shutting down one or both directions of a connection, and closing it.

#include "tcp/conn.hpp"
#include "tcp/machine_calls.hpp"
#include "tcp/node_info.hpp"

namespace tcp {

// Direction 1 (write): sets WriteClose; from ESTABLISHED or CLOSE_WAIT the FIN follows once
// everything written is acknowledged. Direction 2 (read): sets ReadClose only. Any other
// value: read, then write. Never waits.
void VShutdown(tcp::NodeInfo& node, const std::shared_ptr<tcp::VTCPConn>& conn, int direction);

// Shuts down whichever directions are still open.
void VCloseConn(tcp::NodeInfo& node, const std::shared_ptr<tcp::VTCPConn>& conn);

}  // namespace tcp
