#pragma once
// A connection as the node keeps it: its state machine and what drives it. Always held by
// std::shared_ptr.
//
// The machine (machine.hpp) owns everything about the connection and changes only through its
// inputs. The driver (NodeInfo, node_info.hpp) runs every input on the node's network loop, sends
// the segments and reports the events it produced, keeps a deadline of the loop on the machine's
// next one, and goes on with the socket calls waiting on the connection. Everything here but the
// identifiers is the loop's.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "tcp/machine.hpp"
#include "tcp/trace.hpp"
#include "util/event_loop.hpp"

namespace tcp {

class VTCPListener;

// A socket call waiting on a connection or a listener: Step is tried again after inputs that may
// let it go on, until it returns true; then Done releases the caller.
struct Waiter {
  bool (*Step)(void* context);  // the call's step, on the call's own context
  void* Context;
  util::EventLoop::Completion* Done;  // none for work of the loop's own (ServeOnLoop)
  bool TryStep() const { return Step(Context); }
};

struct VTCPConn {
  // A client's connection (SYN_SENT) with isn; with peer_isn, a server's (SYN_RECEIVED).
  VTCPConn(std::uint16_t sid, const SocketIdentifier& id, std::uint32_t isn,
           std::optional<std::uint32_t> peer_isn = std::nullopt, const PeerDialect& peer = {},
           Profile profile = Profile::Classic)
      : SID(sid),
        M(peer_isn ? Machine::Answering(id, isn, *peer_isn, peer, profile)
                   : Machine::Connecting(id, isn, profile)) {}
  VTCPConn(const VTCPConn&) = delete;
  VTCPConn& operator=(const VTCPConn&) = delete;

  const std::uint16_t SID;

  // The state (on the loop, as everything here but the identifiers).
  SocketState State() const { return M.State(); }
  // The four numbers the machine was made for; they never change.
  const SocketIdentifier& Identifier() const { return M.Identifier(); }

  Machine M;
  using Waiter = tcp::Waiter;
  std::vector<Waiter> Waiters;
  // What the driver does for the connection at the end of the turn (in NodeInfo::Touched).
  struct TurnEnd {
    bool Listed = false;
    bool AckOwed = false;       // an input owed an acknowledgement no segment has carried yet
    bool RetryWaiters = false;  // an input may have let a waiting call go on
  };
  TurnEnd AtTurnEnd;
  std::optional<util::Clock::time_point> ArmedAt;  // the loop deadline set for the machine
  util::EventLoop::TimerId Deadline = 0;
  // The listener that made this connection for a client's SYN; set before it is shared.
  std::weak_ptr<VTCPListener> Listener;
  // Where its sender's numbers are written, when tracing is on (trace.hpp).
  std::unique_ptr<ConnectionTrace> Trace = ConnectionTrace::Open(Identifier(), SID);

  // What the connection has done, for watchers (the status socket, which takes them on the
  // loop): the driver publishes it after every step.
  struct Gauges {
    std::uint64_t BytesAcked = 0;     // of ours, acknowledged by the peer
    std::uint64_t BytesReceived = 0;  // of the peer's, in order
    std::uint32_t Cwnd = 0;
    std::uint32_t SrttMicros = 0;
    std::uint64_t Resends = 0;
  };
  Gauges Shown;
  // The sequence numbers last published (the loop's own): 64-bit totals from 32-bit numbers.
  std::optional<Seq> ShownSndUna, ShownRcvNxt;
  void Publish();
};

}  // namespace tcp
