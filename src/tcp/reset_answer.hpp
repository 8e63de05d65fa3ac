#pragma once
// The answer to a segment that no connection or listener takes (RFC 9293 3.10.7.1).

#include "tcp/node_info.hpp"
#include "tcp/records.hpp"
#include "wire/tcp_segment.hpp"

namespace tcp {

// The reset that answers `seg` (which arrived for `id`): it acknowledges what seg occupied
// unless seg carried an ACK, whose number it then takes as its own. Nothing for a reset.
std::optional<wire::TCPHeaderFields> ResetFor(const tcp::SocketIdentifier& id,
                                              const wire::TcpPacket& seg);

// Sends ResetFor(id, seg), if any, back to seg's sender.
void AnswerWithReset(tcp::NodeInfo& node, const tcp::SocketIdentifier& id,
                     const wire::TcpPacket& seg);

}  // namespace tcp
