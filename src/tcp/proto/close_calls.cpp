/*
 * Turns shutdown and close calls into inputs of the connection's machine, run through Drive.
 */
#include "tcp/proto/close_calls.hpp"

#include "tcp/proto/driver.hpp"

namespace proto {

using tcp::socket::VTCPConn;

void VShutdown(info::NodeInfo& node, const std::shared_ptr<VTCPConn>& conn, int direction) {
  Drive(node, conn,
        [direction](tcp::socket::Machine& m, util::Clock::time_point now,
                    tcp::socket::Outbox& out) { m.Shutdown(direction, now, out); });
}

// When both directions are open they go to the machine as one input, not two. When both are
// already closed nothing is driven.
void VCloseConn(info::NodeInfo& node, const std::shared_ptr<VTCPConn>& conn) {
  const bool read_open = !conn->M.ReadClosed();
  const bool write_open = !conn->M.WriteClosed();
  if (read_open && write_open) {
    VShutdown(node, conn, kShutdownBoth);
  } else if (read_open) {
    VShutdown(node, conn, kShutdownRead);
  } else if (write_open) {
    VShutdown(node, conn, kShutdownWrite);
  }
}

}  // namespace proto
