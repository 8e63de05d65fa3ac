#pragma once
// Work on a connection that lives on the network loop itself, with no thread waiting for it
// (the throughput test's streams): it goes on whenever the connection may let it.

#include <functional>
#include <memory>

#include "tcp/conn.hpp"
#include "tcp/node_info.hpp"

namespace tcp {

// On the loop: runs step() at once and then at the end of every turn in which an input to the
// connection (data, an acknowledgement, a state change) may let it go on, until it returns
// true. step includes the ends of the connection that make going on pointless.
void ServeOnLoop(tcp::NodeInfo& node, const std::shared_ptr<tcp::VTCPConn>& conn,
                 std::function<bool()> step);

}  // namespace tcp
