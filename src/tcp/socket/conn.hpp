#pragma once
// A connection as the node keeps it: its state machine and what drives it. Always held by
// std::shared_ptr.
//
// The machine (machine.hpp) owns everything about the connection and changes only through its
// inputs. The driver in proto/ runs each input under Mtx and then, with the lock released,
// sends the segments and reports the events it produced and wakes the calls waiting on Cv; it
// keeps Timer on the machine's next deadline.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "tcp/socket/machine.hpp"
#include "util/event_loop.hpp"

namespace tcp::socket {

class VTCPListener;

struct VTCPConn {
  // A client's connection (SYN_SENT) with isn; with peer_isn, a server's (SYN_RECEIVED).
  VTCPConn(std::uint16_t sid, const SocketIdentifier& id, std::uint32_t isn,
           std::optional<std::uint32_t> peer_isn = std::nullopt, const PeerDialect& peer = {})
      : SID(sid),
        LocalIPAddress(id.LocalIPAddress),
        RemoteIPAddress(id.RemoteIPAddress),
        LocalPort(id.LocalPort),
        RemotePort(id.RemotePort),
        M(peer_isn ? Machine::Answering(id, isn, *peer_isn, peer) : Machine::Connecting(id, isn)) {}
  VTCPConn(const VTCPConn&) = delete;
  VTCPConn& operator=(const VTCPConn&) = delete;

  const std::uint16_t SID;
  const std::uint32_t LocalIPAddress;
  const std::uint32_t RemoteIPAddress;
  const std::uint16_t LocalPort;
  const std::uint16_t RemotePort;

  // The state, read without the lock (listings, the demultiplexer, the commands).
  SocketState State() const { return M.State(); }
  SocketIdentifier Identifier() const {
    return {LocalIPAddress, LocalPort, RemoteIPAddress, RemotePort};
  }

  // Guards M and the driver's fields below. Socket calls wait on Cv under it.
  mutable std::mutex Mtx;
  std::condition_variable Cv;
  Machine M;
  int Waiters = 0;                // calls waiting on Cv
  std::uint32_t WriterWants = 0;  // free send-buffer room a waiting writer needs; 0: none
  std::optional<util::Clock::time_point> ArmedAt;  // deadline the driver's timer is set for
  std::optional<util::Timer> Timer;                // made by the driver when first needed
  // The latest cumulative acknowledgement held until the reader's batch of arrivals ends.
  std::vector<std::uint8_t> OwedAck;
  // Segments made and not yet handed on, in the order they were made. One task at a time
  // hands them on (Sending); a reader's batch that holds some of them in its output
  // (BatchOwner) sends the ones queued behind at its end.
  std::vector<std::vector<std::uint8_t>> Outgoing;
  bool Sending = false;
  bool BatchOwner = false;
  // The listener that made this connection for a client's SYN; set before it is shared.
  std::weak_ptr<VTCPListener> Listener;
};

}  // namespace tcp::socket
