#pragma once
// A listener under a SYN flood: its half-open backlog is full, and further SYNs are answered
// with cookies (syn_cookies.hpp) until it has room again. The log hears of it in summary: a
// line when it starts, then a line per interval with counts while it lasts.

#include <chrono>
#include <cstdint>
#include <memory>

#include "tcp/listener.hpp"
#include "tcp/node_info.hpp"
#include "wire/tcp_segment.hpp"

namespace tcp {

inline constexpr std::chrono::seconds kFloodLogInterval{5};

// On the loop: answers a client's SYN with a cookie SYN+ACK, keeping nothing.
void AnswerWithCookie(tcp::NodeInfo& node, const std::shared_ptr<tcp::VTCPListener>& listener,
                      const tcp::SocketIdentifier& client, const wire::TcpPacket& syn);

// On the loop: a segment to a listening port that no connection holds. When it is the ACK of a
// cookie this node made, opens the client's connection, which completes at once with the
// segment's data and goes to the accept; true then.
bool OpenFromCookie(tcp::NodeInfo& node, const std::shared_ptr<tcp::VTCPListener>& listener,
                    const tcp::SocketIdentifier& client, const wire::TcpPacket& segment);

}  // namespace tcp
