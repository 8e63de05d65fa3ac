#pragma once
// Drives connections: runs one input of a connection's machine under its lock, then, with the
// lock released, sends the segments it produced, hands its events to the listener that made it
// and to the node's reporter, and wakes waiting calls. Keeps the connection's timer on the
// machine's next deadline; the node-wide timer thread feeds the deadlines back as time-passed
// inputs.

#include <memory>
#include <mutex>
#include <type_traits>

#include "tcp/info/info.hpp"
#include "tcp/socket/conn.hpp"
#include "tcp/socket/outbox.hpp"

namespace proto {

// Under the connection's lock: decides whether waiting calls must be woken and moves the timer
// to an earlier deadline. Within a reader's batch of arrivals, holds the outbox's owed
// acknowledgement for the batch's end (one per connection and batch); any segment that leaves
// meanwhile carries a later acknowledgement and replaces it. The segments join the
// connection's queue in the order they were made. Returns whether to wake.
bool Settle(info::NodeInfo& node, const std::shared_ptr<tcp::socket::VTCPConn>& conn,
            tcp::socket::Outbox& out);
// After the lock is released: segments (never overtaking ones made earlier), events, wake-up.
void Flush(info::NodeInfo& node, const std::shared_ptr<tcp::socket::VTCPConn>& conn,
           tcp::socket::Outbox& out, bool wake);

// Runs input(machine, now, outbox) under the connection's lock and acts on the outbox; returns
// what input returned.
template <class Input>
auto Drive(info::NodeInfo& node, const std::shared_ptr<tcp::socket::VTCPConn>& conn,
           Input&& input) {
  tcp::socket::Outbox out;
  bool wake;
  using Result = std::invoke_result_t<Input, tcp::socket::Machine&, util::Clock::time_point,
                                      tcp::socket::Outbox&>;
  if constexpr (std::is_void_v<Result>) {
    {
      std::lock_guard<std::mutex> g(conn->Mtx);
      input(conn->M, util::Clock::now(), out);
      wake = Settle(node, conn, out);
    }
    Flush(node, conn, out, wake);
  } else {
    Result r;
    {
      std::lock_guard<std::mutex> g(conn->Mtx);
      r = input(conn->M, util::Clock::now(), out);
      wake = Settle(node, conn, out);
    }
    Flush(node, conn, out, wake);
    return r;
  }
}

// Waits on the connection's condition until pred() holds; pred includes the ends of the
// connection that make waiting pointless. The caller holds `lk` on conn.Mtx.
template <class Pred>
void WaitOn(tcp::socket::VTCPConn& conn, std::unique_lock<std::mutex>& lk, Pred pred) {
  ++conn.Waiters;
  conn.Cv.wait(lk, pred);
  --conn.Waiters;
}

}  // namespace proto
