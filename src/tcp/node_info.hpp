#pragma once
// The node's TCP, owned by its network loop: `NodeInfo` holds the socket table (connections and
// listeners), the ephemeral ports, the ISN clock and the acknowledgements of the turn, and is
// the demultiplexer of arriving segments, the driver of every connection's machine, the passive
// open of clients and the sweep of closed connections. Everything it holds is touched on the
// loop only; other threads reach it through the calls of calls.hpp, which post their work.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "ip/packet.hpp"
#include "tcp/conn.hpp"
#include "tcp/isn_generator.hpp"
#include "tcp/listener.hpp"
#include "tcp/outbox.hpp"
#include "tcp/profile.hpp"
#include "tcp/table.hpp"
#include "util/event_loop.hpp"
#include "util/netaddr.hpp"
#include "util/result.hpp"
#include "wire/tcp_segment.hpp"

namespace ip {
class IPStack;
struct IPPacket;
}  // namespace ip

namespace tcp {

// Every segment of the classic profile leaves with this TTL (the standard profile's:
// kStandardTtl).
inline constexpr std::uint8_t kSegmentTtl = 16;

// One finished segment on its way to the IP layer.
struct SendPacketRequest {
  util::Addr Dest;
  ip::PacketBuffer Payload;  // the marshalled segment, with room for the IP header
  std::uint8_t Ttl = kSegmentTtl;
};

// One row of the socket listing: a listener (its addresses 0.0.0.0, remote port 0, Listening
// set) or a connection.
struct SocketRow {
  std::uint16_t SID = 0;
  util::Addr LocalAddr = util::Addr::V4(0);
  std::uint16_t LocalPort = 0;
  util::Addr RemoteAddr = util::Addr::V4(0);
  std::uint16_t RemotePort = 0;
  bool Listening = false;
  SocketState State = SocketState::Closed;  // a connection's
};

// What the shell checks of a socket before a call: the record a SID names, taken on the loop
// with its state in one query.
struct SocketView {
  std::shared_ptr<VTCPConn> Conn;          // the connection with the SID, if any
  std::shared_ptr<VTCPListener> Listener;  // the listener with the SID, if any
  SocketState State = SocketState::Closed;
  bool ReadClosed = false;
  bool WriteClosed = false;
};

// The reset that answers `seg` (which arrived for `id`) when no connection or listener takes it
// (RFC 9293 3.10.7.1): it acknowledges what seg occupied unless seg carried an ACK, whose
// number it then takes as its own. Nothing for a reset.
std::optional<wire::TCPHeaderFields> ResetFor(const tcp::SocketIdentifier& id,
                                              const wire::TcpPacket& seg);

class NodeInfo {
 public:
  // Runs on api's network loop; without an IP layer (tests) on a loop of its own, on `time`.
  // The ISN clock starts now.
  explicit NodeInfo(ip::IPStack* api, const util::TimeSource& time = util::SystemTime());
  NodeInfo(const NodeInfo&) = delete;
  NodeInfo& operator=(const NodeInfo&) = delete;

  // --- the wiring, set at start ---
  ip::IPStack* const Api;  // null in tests that run without an IP layer
  util::EventLoop* Loop;   // where the connections run and their deadlines fire
  // The profile and congestion control of connections whose opener names none (set at start).
  tcp::TcpDefaults Defaults;
  // Hears what connections report (retries, closes, give-ups); the shell turns it into texts.
  // Called on the network loop; must not wait.
  std::function<void(const tcp::Event&)> ReportEvent;
  // When set, segments go here instead of the IP layer (tests without an IP layer).
  std::function<void(tcp::SendPacketRequest)> OutputForTests;

  // --- on the loop: what the node holds ---
  tcp::SocketTable& Table() { return table_; }
  tcp::EphemeralPorts& Ports() { return ports_; }
  // A free ephemeral port in 1024..65535 that no listener holds; nullopt when none is left.
  std::optional<std::uint16_t> GetNewPort();
  // The initial sequence number of a connection with these four numbers, now.
  std::uint32_t IsnFor(const tcp::SocketIdentifier& id) const;

  // The connections with work for the end of the turn (an acknowledgement owed, waiting calls
  // to try again), each once, in the order first touched (the driver's).
  std::vector<std::shared_ptr<tcp::VTCPConn>> Touched;

  // --- on the loop: the demultiplexer (demux.cpp) ---
  // Handles one arriving IP packet of protocol 6. Malformed segments (too short, data offset
  // past the end, wrong checksum over the real header with its options) are dropped first. A
  // segment of a known connection is that connection's input; a SYN for a listening port
  // without one gets a half-open connection of its own and its SYN+ACK at once; a standard
  // stack's other segments are answered with a reset; everything else is dropped.
  void TCPPacketHandler(ip::IPPacket& packet);

  // --- on the loop: the passive open (demux.cpp, syn_flood.cpp) ---
  // A client's SYN to a listening port that no connection holds: takes a SID, makes the
  // client's half-open connection (SYN_RECEIVED) and sends the SYN+ACK; its handshake ends on
  // its own schedule and then goes to the listener. When the listener's backlog is full, the
  // SYN is answered with a cookie instead and nothing is kept.
  void OpenForClient(const std::shared_ptr<tcp::VTCPListener>& listener,
                     const tcp::SocketIdentifier& client, const wire::TcpPacket& syn);
  // A listener under a SYN flood: its half-open backlog is full, and further SYNs are answered
  // with cookies (syn_cookies.hpp) until it has room again. The log hears of it in summary: a
  // line when it starts, then a line per interval with counts while it lasts.
  static constexpr std::chrono::seconds kFloodLogInterval{5};
  // Answers a client's SYN with a cookie SYN+ACK, keeping nothing.
  void AnswerWithCookie(const std::shared_ptr<tcp::VTCPListener>& listener,
                        const tcp::SocketIdentifier& client, const wire::TcpPacket& syn);
  // A segment to a listening port that no connection holds. When it is the ACK of a cookie this
  // node made, opens the client's connection, which completes at once with the segment's data
  // and goes to the accept; true then.
  bool OpenFromCookie(const std::shared_ptr<tcp::VTCPListener>& listener,
                      const tcp::SocketIdentifier& client, const wire::TcpPacket& segment);
  // Sends ResetFor(id, seg), if any, back to seg's sender.
  void AnswerWithReset(const tcp::SocketIdentifier& id, const wire::TcpPacket& seg);

  // --- the driver (driver.cpp) ---
  // Runs input(machine, now, outbox) on the loop and acts on the outbox; returns what input
  // returned. Off the loop it returns once the loop's turn has ended.
  template <class Input>
  auto Drive(const std::shared_ptr<tcp::VTCPConn>& conn, Input&& input);
  // On the loop: acts on what an input produced. The segments leave with the turn's output; an
  // acknowledgement owed is built at the end of the turn (once per connection and turn, and not
  // at all when a segment that leaves meanwhile carries it). The listener that made
  // the connection hears when its handshake ended, the reporter hears its events, and the
  // calls waiting on it are tried again once, at the end of the turn. A deadline of the loop
  // is kept on the machine's next one, which feeds it back as a time-passed input.
  void Settle(const std::shared_ptr<tcp::VTCPConn>& conn, tcp::Outbox& out);
  // Hands one segment to the IP layer, which sends it with the turn's output (a segment for one
  // of the node's own addresses goes through its loopback queue, so the receiving side never
  // runs inside the sending side). Errors of the IP layer are ignored: the segment is lost and
  // the retransmissions recover.
  void Emit(tcp::SendPacketRequest req);
  // On the loop, at the end of a turn: the calls waiting that can go on now do, in the order
  // they came.
  void RetryWaiters(std::vector<tcp::Waiter>& waiters);
  // Off the loop: runs step() on the loop until it returns true, at once and then at the end of
  // every turn in which an input to the connection (or a handshake ended on the listener) may
  // have let it go on. step includes the ends that make waiting pointless. Returns once the
  // turn of its last run ended. The step stays the caller's (nothing is copied or allocated
  // for it).
  template <class Step>
  void Await(const std::shared_ptr<tcp::VTCPConn>& conn, Step&& step) {
    AwaitOn(conn->Waiters, std::forward<Step>(step));
  }
  template <class Step>
  void Await(const std::shared_ptr<tcp::VTCPListener>& l, Step&& step) {
    AwaitOn(l->Waiters, std::forward<Step>(step));
  }
  // The same for the connection that step's first run finds or makes (a look-up by SID, an
  // opening): step sets `conn` before it first returns false, and then waits among its waiters.
  template <class Step>
  void AwaitFound(const std::shared_ptr<tcp::VTCPConn>& conn, Step&& step) {
    using Fn = std::remove_reference_t<Step>;
    AwaitStep(
        nullptr, &conn,
        [](void* context) { return static_cast<bool>((*static_cast<Fn*>(context))()); },
        const_cast<void*>(static_cast<const void*>(&step)));
  }
  // Runs fn on the loop (at once when already there) and returns what it returned.
  template <class Fn>
  auto OnLoop(Fn&& fn);

  // --- on the loop: the sweep of the table (node_info.cpp) ---
  // Removes the connection from the table (if this record is still the one under its SID) and
  // returns its ephemeral local port to the pool.
  void RemoveConnection(const std::shared_ptr<tcp::VTCPConn>& conn);
  // One pass: removes every CLOSED connection from the table (their ephemeral ports return to
  // the pool). Returns how many were removed.
  int RefreshSocketTableOnce();
  // For a connection that exists: a pass a second from now on, for as long as the table holds
  // connections.
  void KeepSocketTableRefreshed();

  // --- queries, from any thread (each taken on the loop in one posted call) ---
  // Every listener and connection in ascending SID order.
  std::vector<SocketRow> SocketRows();
  // The socket `sid` names (none for no SID). On the loop it is taken at once (the checked
  // calls' own step).
  SocketView Inspect(std::optional<std::uint16_t> sid);
  // One line per connection for watchers, in SID order:
  //   sock SID LADDR:LPORT RADDR:RPORT STATE BYTES_ACKED BYTES_RECEIVED CWND SRTT_MICROS RESENDS
  std::string SocketGauges();

 private:
  // Waits among `waiters`, or (when null) among those of the connection in `found` after the
  // step's first run.
  void AwaitStep(std::vector<tcp::Waiter>* waiters, const std::shared_ptr<tcp::VTCPConn>* found,
                 bool (*step)(void* context), void* context);
  template <class Step>
  void AwaitOn(std::vector<tcp::Waiter>& waiters, Step&& step) {
    using Fn = std::remove_reference_t<Step>;
    AwaitStep(
        &waiters, nullptr,
        [](void* context) { return static_cast<bool>((*static_cast<Fn*>(context))()); },
        const_cast<void*>(static_cast<const void*>(&step)));
  }
  // A client's SYN to a listening port opens a connection for it, and so does the ACK of a SYN
  // answered with a cookie. False when no listener takes the segment.
  bool ToListener(const SocketIdentifier& id, const wire::TcpPacket& seg);
  void Send(const tcp::VTCPConn& conn, ip::PacketBuffer bytes);
  void OnDeadline(const std::shared_ptr<tcp::VTCPConn>& conn);
  // The end of the turn, before its datagrams leave: the waiting calls, then the
  // acknowledgements owed (FinishTurn), for the connections listed there once each (Touch).
  void FinishTurn();
  void Touch(const std::shared_ptr<tcp::VTCPConn>& conn);
  void Sweep();
  void NoteFlood(const std::shared_ptr<tcp::VTCPListener>& l);
  void SummarizeFlood(const std::weak_ptr<tcp::VTCPListener>& weak);

  tcp::SocketTable table_;
  tcp::EphemeralPorts ports_;
  tcp::ISNClock isn_clock_;
  bool refresh_armed_ = false;  // the sweep is pending (only while there are connections)
  std::unique_ptr<util::EventLoop> own_loop_;  // last: stopped before the rest goes
};

std::unique_ptr<NodeInfo> MakeNodeInfo(ip::IPStack* api);

// The node's TCP as `main` makes it: its `NodeInfo`, wired to the IP layer whose loop runs it.
class Stack {
 public:
  // Makes the node's TCP (its ISN clock starts) and registers the handler of protocol 6 with
  // `ip`. Fails when the ISN secret cannot be drawn (tcp::ISNError). `ip` must outlive it.
  static util::Result<std::unique_ptr<Stack>> Start(ip::IPStack& ip);
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  // The sockets, the connections' loop and what they report: what the V* calls work on.
  tcp::NodeInfo& Node() { return *node_; }

 private:
  explicit Stack(ip::IPStack& ip);

  std::unique_ptr<tcp::NodeInfo> node_;
};

template <class Input>
auto NodeInfo::Drive(const std::shared_ptr<tcp::VTCPConn>& conn, Input&& input) {
  using Result = std::invoke_result_t<Input, tcp::Machine&, util::Clock::time_point, tcp::Outbox&>;
  if constexpr (std::is_void_v<Result>) {
    Loop->Call([&] {
      tcp::Outbox out;
      input(conn->M, Loop->Now(), out);
      Settle(conn, out);
    });
  } else {
    std::optional<Result> r;
    Loop->Call([&] {
      tcp::Outbox out;
      r.emplace(input(conn->M, Loop->Now(), out));
      Settle(conn, out);
    });
    return std::move(*r);
  }
}

template <class Fn>
auto NodeInfo::OnLoop(Fn&& fn) {
  using R = std::invoke_result_t<Fn>;
  if constexpr (std::is_void_v<R>) {
    Loop->Call(fn);
  } else {
    std::optional<R> r;
    Loop->Call([&] { r.emplace(fn()); });
    return std::move(*r);
  }
}

}  // namespace tcp
