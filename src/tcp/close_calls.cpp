/*
 * Closes a connection's directions by handing Drive a callback that calls Shutdown on the
 * connection's machine.
 */
#include "tcp/close_calls.hpp"

#include "tcp/driver.hpp"

namespace tcp {

void VShutdown(tcp::NodeInfo& node, const std::shared_ptr<VTCPConn>& conn, int direction) {
  Drive(node, conn, [direction](tcp::Machine& m, util::Clock::time_point now, tcp::Outbox& out) {
    m.Shutdown(direction, now, out);
  });
}

void VCloseConn(tcp::NodeInfo& node, const std::shared_ptr<VTCPConn>& conn) {
  Drive(node, conn, [](tcp::Machine& m, util::Clock::time_point now, tcp::Outbox& out) {
    // Both flags are read before Shutdown can change them. With both directions already closed no
    // branch runs, so a repeated close asks nothing of the machine.
    const bool read_open = !m.ReadClosed();
    const bool write_open = !m.WriteClosed();
    if (read_open && write_open) {
      m.Shutdown(kShutdownBoth, now, out);
    } else if (read_open) {
      m.Shutdown(kShutdownRead, now, out);
    } else if (write_open) {
      m.Shutdown(kShutdownWrite, now, out);
    }
  });
}

}  // namespace tcp
