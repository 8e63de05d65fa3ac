#pragma once
// Hand-over of segments from the demultiplexer to a connection's open or close procedure.
//
// A procedure opens the connection's hand-over (a HandOverGuard) before it sends the segment
// it expects an answer to, and keeps it open until it ends. While it is open the demultiplexer
// leaves segments there without waiting, and the procedure takes them in arrival order: an
// answer that arrives just before the procedure starts to wait is kept instead of lost. With
// no procedure open the segment is dropped.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include "tcp/packet/tcp_packet.hpp"
#include "tcp/socket/conn.hpp"
#include "util/channel.hpp"

namespace proto {

class HandOverSlot;

// Leaves `seg` for the connection's procedure; false (dropped) when none is open or its
// backlog is full. Never waits.
bool OfferHandOver(const tcp::socket::VTCPConn& conn, packet::TcpPacket seg);

class HandOverGuard {
 public:
  explicit HandOverGuard(const std::shared_ptr<tcp::socket::VTCPConn>& conn);
  ~HandOverGuard();
  HandOverGuard(const HandOverGuard&) = delete;
  HandOverGuard& operator=(const HandOverGuard&) = delete;

  // The next segment handed over, waiting until the deadline; false when it passed first.
  bool AwaitUntil(packet::TcpPacket& out, util::Clock::time_point deadline);
  bool AwaitFor(packet::TcpPacket& out, util::Clock::duration d) {
    return AwaitUntil(out, util::Clock::now() + d);
  }
  // A segment already handed over, without waiting.
  bool TryTake(packet::TcpPacket& out);

 private:
  std::shared_ptr<tcp::socket::VTCPConn> conn_;
  std::shared_ptr<HandOverSlot> slot_;
};

}  // namespace proto
