#pragma once
// Shutting down one or both directions of a connection, and closing it.

#include "tcp/info/info.hpp"
#include "tcp/socket/conn.hpp"

namespace proto {

inline constexpr int kShutdownWrite = 1;
inline constexpr int kShutdownRead = 2;
inline constexpr int kShutdownBoth = 3;

// Direction 1 (write): sets WriteClose, then starts the active close from ESTABLISHED or lets
// the passive close go on from CLOSE_WAIT (waiting until it takes the signal, or has ended).
// Direction 2 (read): sets ReadClose only. Any other value: read, then write.
void VShutdown(info::NodeInfo& node, const std::shared_ptr<tcp::socket::VTCPConn>& conn,
               int direction);

// Shuts down whichever directions are still open.
void VCloseConn(info::NodeInfo& node, const std::shared_ptr<tcp::socket::VTCPConn>& conn);

}  // namespace proto
