#pragma once
// Drives connections on the node's network loop: runs one input of a connection's machine,
// sends the segments it produced, hands its events to the listener that made it and to the
// node's reporter, and goes on with the socket calls waiting on it. Keeps a deadline of the
// loop on the machine's next one, which feeds it back as a time-passed input.
//
// The socket calls of other threads (the shell, the applications) post their work to the loop
// and wait for it to complete there: no connection is ever touched off the loop.

#include <memory>
#include <optional>
#include <type_traits>

#include "tcp/conn.hpp"
#include "tcp/listener.hpp"
#include "tcp/node_info.hpp"
#include "tcp/outbox.hpp"
#include "tcp/send_request.hpp"

namespace tcp {

// On the loop: acts on what an input produced. The segments leave with the turn's output; an
// acknowledgement owed is built at the end of the turn (once per connection and turn, and not
// at all when a segment that leaves meanwhile carries it). Waiting calls are tried again once,
// at the end of the turn.
void Settle(tcp::NodeInfo& node, const std::shared_ptr<tcp::VTCPConn>& conn, tcp::Outbox& out);

// Runs input(machine, now, outbox) on the loop and acts on the outbox; returns what input
// returned. Off the loop it returns once the loop's turn has ended.
template <class Input>
auto Drive(tcp::NodeInfo& node, const std::shared_ptr<tcp::VTCPConn>& conn, Input&& input) {
  using Result = std::invoke_result_t<Input, tcp::Machine&, util::Clock::time_point, tcp::Outbox&>;
  if constexpr (std::is_void_v<Result>) {
    node.Loop->Call([&] {
      tcp::Outbox out;
      input(conn->M, node.Loop->Now(), out);
      Settle(node, conn, out);
    });
  } else {
    std::optional<Result> r;
    node.Loop->Call([&] {
      tcp::Outbox out;
      r.emplace(input(conn->M, node.Loop->Now(), out));
      Settle(node, conn, out);
    });
    return std::move(*r);
  }
}

// Off the loop: runs step() on the loop until it returns true, at once and then at the end of
// every turn in which an input to the connection (or a handshake ended on the listener) may have
// let it go on. step includes the ends that make waiting pointless. Returns once the turn of its
// last run ended. The step stays the caller's (nothing is copied or allocated for it); `waiters`
// are the connection's or the listener's, which the caller keeps alive.
void AwaitStep(tcp::NodeInfo& node, std::vector<tcp::Waiter>& waiters, bool (*step)(void* context),
               void* context);
template <class Step>
void AwaitOn(tcp::NodeInfo& node, std::vector<tcp::Waiter>& waiters, Step&& step) {
  using Fn = std::remove_reference_t<Step>;
  AwaitStep(
      node, waiters,
      [](void* context) { return static_cast<bool>((*static_cast<Fn*>(context))()); },
      const_cast<void*>(static_cast<const void*>(&step)));
}
template <class Step>
void Await(tcp::NodeInfo& node, const std::shared_ptr<tcp::VTCPConn>& conn, Step&& step) {
  AwaitOn(node, conn->Waiters, std::forward<Step>(step));
}
template <class Step>
void Await(tcp::NodeInfo& node, const std::shared_ptr<tcp::VTCPListener>& l, Step&& step) {
  AwaitOn(node, l->Waiters, std::forward<Step>(step));
}

// On the loop, at the end of a turn: the calls waiting that can go on now do, in the order
// they came.
void RetryWaiters(tcp::NodeInfo& node, std::vector<tcp::Waiter>& waiters);

// Runs fn on the node's loop and returns what it returned.
template <class Fn>
auto OnLoop(tcp::NodeInfo& node, Fn&& fn) {
  using R = std::invoke_result_t<Fn>;
  if constexpr (std::is_void_v<R>) {
    node.Loop->Call(fn);
  } else {
    std::optional<R> r;
    node.Loop->Call([&] { r.emplace(fn()); });
    return std::move(*r);
  }
}

// The way out of the TCP layer: each segment goes to the IP layer on the loop, which sends it
// with the turn's output.
// A segment for one of the node's own addresses is delivered through the IP layer's loopback
// queue, so it never runs the receiving side inside the sending side.
// Hands one segment to the IP layer. Errors of the IP layer are ignored: the segment is lost
// and the retransmissions recover.
void Emit(tcp::NodeInfo& node, tcp::SendPacketRequest req);

}  // namespace tcp
