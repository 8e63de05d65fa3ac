#include "tcp/close_calls.hpp"

#include "tcp/driver.hpp"

namespace proto {

using tcp::socket::VTCPConn;

void VShutdown(info::NodeInfo& node, const std::shared_ptr<VTCPConn>& conn, int direction) {
  Drive(node, conn,
        [direction](tcp::socket::Machine& m, util::Clock::time_point now,
                    tcp::socket::Outbox& out) { m.Shutdown(direction, now, out); });
}

void VCloseConn(info::NodeInfo& node, const std::shared_ptr<VTCPConn>& conn) {
  Drive(node, conn,
        [](tcp::socket::Machine& m, util::Clock::time_point now, tcp::socket::Outbox& out) {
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

}  // namespace proto
