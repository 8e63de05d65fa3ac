#pragma once
// The socket calls of other threads (the shell, the file transfers, the throughput tool) into the
// node's TCP: each posts its work to the network loop, where the `NodeInfo` runs it, and waits
// there until its turn has ended or, for a call that cannot go on yet, in the waiters of the
// connection or listener, tried again at the end of a turn in which an input said it may.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tcp/machine_calls.hpp"
#include "tcp/node_info.hpp"
#include "util/result.hpp"

namespace tcp {

// --- opening ---

// A new listener on `port`, or ErrPortInUse (no SID is consumed then). Waits only for the
// loop's turn.
util::Result<std::shared_ptr<tcp::VTCPListener>> VListen(std::uint16_t port, tcp::NodeInfo& node);

// Waits for the next client whose handshake ended, in the order they ended. Errors:
// ErrConnectionClosed (the listener was closed), ErrDestHostUnreachable (no ACK within the
// retries; the connection is CLOSED and leaves the table), ErrConnectionReset (the client reset
// it).
util::Result<std::shared_ptr<tcp::VTCPConn>> VAccept(
    tcp::NodeInfo& node, const std::shared_ptr<tcp::VTCPListener>& listener);

// VAccept for every client whose handshake has ended when it runs (waiting for the first), in
// the order they ended: an accept loop takes one trip to the loop for all of them. Once the
// listener is closed, only ErrConnectionClosed.
std::vector<util::Result<std::shared_ptr<tcp::VTCPConn>>> VAcceptEach(
    tcp::NodeInfo& node, const std::shared_ptr<tcp::VTCPListener>& listener);

// Connects to `address` (text already checked to parse) and `port`; waits for the handshake.
// The new connection's SID, or ErrInvalidIPAddress, ErrNoRouteToHost, ErrDestPortNotExist (no
// answer at all), ErrConnectionTimedOut (the peer's port answered but never completed the
// handshake), ErrConnectionRefused (answered by a reset) or ErrNoFreePort.
// The connection speaks `profile` and uses `cc`, where given; else the node's defaults.
util::Result<std::uint16_t> VConnect(const std::string& address, std::uint16_t port,
                                     tcp::NodeInfo& node,
                                     std::optional<Profile> profile = std::nullopt,
                                     std::optional<CongestionControl> cc = std::nullopt);

// --- data ---

// Waits until at least one byte is unread, then copies up to buffer.size() of them. Returns
// the count; ErrEOF once no more data can arrive and nothing is left (the peer has closed, or
// the connection has ended or never opened); ErrConnectionReset after the peer's reset.
util::Result<int> VRead(tcp::NodeInfo& node, const std::shared_ptr<tcp::VTCPConn>& conn,
                        std::span<std::uint8_t> buffer);

// Puts all of `data` into the send buffer; the data leaves as the windows allow. Data that
// does not fit goes in piece by piece as acknowledgements free room (a quarter of the buffer,
// or the rest of the data, at a time). Returns data.size(); fewer when the connection stopped
// sending after some bytes were queued (they still leave, and the next call fails); and
// ErrConnectionClosed (or ErrConnectionReset) when it can no longer send at all.
util::Result<int> VWrite(tcp::NodeInfo& node, const std::shared_ptr<tcp::VTCPConn>& conn,
                         std::span<const std::uint8_t> data);

// The checked forms of VRead and VWrite (the shell's commands): `check` looks at the socket `sid`
// names in the call's own step on the loop, so that the check and the call cost one trip there.
// A text from it stops the call before it does anything (the caller prints it); nullptr lets the
// call go on, on the connection the check found.
using SocketCheck = const char* (*)(const SocketView& socket);
template <class T>
struct Checked {
  const char* Refused = nullptr;   // the check's text: the call did not run
  std::shared_ptr<VTCPConn> Conn;  // the connection the call ran on
  T Result{};                      // the call's, when it ran
};
Checked<util::Result<int>> VRead(tcp::NodeInfo& node, std::optional<std::uint16_t> sid,
                                 SocketCheck check, std::span<std::uint8_t> buffer);
Checked<util::Result<int>> VWrite(tcp::NodeInfo& node, std::optional<std::uint16_t> sid,
                                  SocketCheck check, std::span<const std::uint8_t> data);

// On the loop, for work of the loop's own with no thread waiting for it (the throughput tool's
// streams): runs step() at once and then at the end of every turn in which an input to the
// connection (data, an acknowledgement, a state change) may let it go on, until it returns
// true. step includes the ends of the connection that make going on pointless.
void ServeOnLoop(tcp::NodeInfo& node, const std::shared_ptr<tcp::VTCPConn>& conn,
                 std::function<bool()> step);

// --- closing ---
// These run at once when called on the loop (a command's checks and its call in one step).

// Direction 1 (write): sets WriteClose; from ESTABLISHED or CLOSE_WAIT the FIN follows once
// everything written is acknowledged. Direction 2 (read): sets ReadClose only. Any other
// value: read, then write. Never waits for the peer.
void VShutdown(tcp::NodeInfo& node, const std::shared_ptr<tcp::VTCPConn>& conn, int direction);

// Shuts down whichever directions are still open.
void VCloseConn(tcp::NodeInfo& node, const std::shared_ptr<tcp::VTCPConn>& conn);

// Ends a connection that is still opening (the close command): it is CLOSED, out of the table,
// and calls waiting on it return.
void AbortOpening(tcp::NodeInfo& node, const std::shared_ptr<tcp::VTCPConn>& conn);

// Ends a connection at once: an opening one is aborted, a synchronized one reset (the peer
// learns that nothing more comes); it leaves the table.
void ResetConnection(tcp::NodeInfo& node, const std::shared_ptr<tcp::VTCPConn>& conn);

// The listener admits nothing more (a file receive serving its one client): the connections it
// made that nobody accepted end (an opening one is aborted, an established one reset) and leave
// the table.
void StopAdmitting(tcp::NodeInfo& node, const std::shared_ptr<tcp::VTCPListener>& l);

// Closes a listener (the close command, the end of a file receive): its accepts end, the
// connections it made that nobody took end, and its port is free again.
void CloseListener(tcp::NodeInfo& node, const std::shared_ptr<tcp::VTCPListener>& l);

}  // namespace tcp
