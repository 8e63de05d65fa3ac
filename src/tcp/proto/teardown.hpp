#pragma once
// Connection teardown: the active close (this side closes first) and the passive close (the
// peer's FIN came first). Each runs on a task of its own.

#include <memory>

#include "tcp/info/info.hpp"
#include "tcp/packet/tcp_packet.hpp"
#include "tcp/socket/conn.hpp"

namespace proto {

// Keeps the sender going until every byte written has been acknowledged. Sleeps on the
// connection's WaitCv and nudges the sender once per tick. False when the sender has ended
// first (it gave up and the connection is CLOSED).
bool Drain(tcp::socket::VTCPConn& conn);

// ESTABLISHED -> FIN_WAIT_1 -> FIN_WAIT_2 -> TIME_WAIT -> CLOSED. Task body.
void ActiveClose(info::NodeInfo& node, std::shared_ptr<tcp::socket::VTCPConn> conn);
// Runs ActiveClose on a new task.
void StartActiveClose(info::NodeInfo& node, const std::shared_ptr<tcp::socket::VTCPConn>& conn);

// ESTABLISHED -> CLOSE_WAIT -> (application's write shutdown) -> LAST_ACK -> CLOSED. Task body.
// `fin` is the peer's FIN+ACK.
void PassiveClose(info::NodeInfo& node, std::shared_ptr<tcp::socket::VTCPConn> conn,
                  packet::TcpPacket fin);
// Enters CLOSE_WAIT at once on the calling task (so that a repeated FIN finds the connection
// no longer ESTABLISHED), then runs PassiveClose on a new task.
void StartPassiveClose(info::NodeInfo& node, const std::shared_ptr<tcp::socket::VTCPConn>& conn,
                       packet::TcpPacket fin);

}  // namespace proto
