#pragma once
// The way out of the TCP layer: each segment goes to the IP layer on the loop, which sends it
// with the turn's output.
// A segment for one of the node's own addresses is delivered through the IP layer's loopback
// queue, so it never runs the receiving side inside the sending side.

#include "tcp/node_info.hpp"
#include "tcp/send_request.hpp"

namespace tcp {

// Hands one segment to the IP layer. Errors of the IP layer are ignored: the segment is lost
// and the retransmissions recover.
void Emit(tcp::NodeInfo& node, tcp::SendPacketRequest req);

}  // namespace tcp
