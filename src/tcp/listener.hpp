#pragma once
// A listening socket. Every SYN to its port gets a half-open connection of its own at once
// (made by the demultiplexer), each with its own retry schedule; the listener keeps them,
// oldest first, and queues each one whose handshake ended, in the order they ended, for the
// accept. Like the connections, it lives on the network loop; an accept waits in its Waiters.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "tcp/conn.hpp"
#include "tcp/state.hpp"

namespace tcp {

// Half-open connections one listener keeps, each with its SYN+ACK resent on the retry
// schedule. A SYN beyond them is answered with a SYN cookie (syn_cookies.hpp) instead, and
// keeps nothing: a flood of SYNs that are never completed cannot keep a real client out, and
// none that is kept is pushed out, so no client that had its SYN+ACK is ever forgotten.
inline constexpr std::size_t kHalfOpenBacklog = 1024;

class VTCPListener {
 public:
  VTCPListener(std::uint16_t sid, std::uint16_t port, std::size_t backlog = kHalfOpenBacklog)
      : SID(sid), LocalPort(port), backlog_(backlog) {}
  VTCPListener(const VTCPListener&) = delete;
  VTCPListener& operator=(const VTCPListener&) = delete;

  const std::uint16_t SID;
  const std::uint16_t LocalPort;

  // Keeps a new half-open connection. False once the listener is closed, or when the backlog
  // is full.
  bool AddHalfOpen(const std::shared_ptr<VTCPConn>& conn);
  // Keeps a connection whose SYN was answered with a cookie and whose handshake ends now,
  // whether or not the backlog is full. False once the listener is closed.
  bool AddFromCookie(const std::shared_ptr<VTCPConn>& conn);
  // Whether a SYN now would be kept rather than answered with a cookie.
  bool HasHalfOpenRoom() const;

  // The handshake of `conn` ended. A connection that is half-open here is queued for the accept
  // with its outcome (true); any other (dropped for room, or the listener closed) is ignored.
  bool HandshakeEnded(const std::shared_ptr<VTCPConn>& conn, OpenOutcome how);

  struct Ended {
    std::shared_ptr<VTCPConn> Conn;
    OpenOutcome How;
  };
  // The connection whose handshake ended first of those queued, if any.
  std::optional<Ended> TakeEnded();

  // Admits nothing more. Returns the connections it kept that nobody took (half-open ones and
  // those whose handshake ended), for the caller to end; they are no longer its own.
  std::vector<std::shared_ptr<VTCPConn>> StopAdmitting();
  // Stops admitting (returning what StopAdmitting returns); accepts end from then on.
  std::vector<std::shared_ptr<VTCPConn>> Close();
  bool Admitting() const { return admitting_; }
  bool Closed() const { return closed_; }

  std::size_t HalfOpenCount() const;

  // What a flood on this listener did since its last log line (NodeInfo::AnswerWithCookie); on the
  // network loop only.
  struct FloodCounts {
    std::uint64_t Cookies = 0;  // SYNs answered with a cookie
    std::uint64_t Opened = 0;   // connections a cookie's ACK opened
    bool Reporting = false;     // a summary is due at the end of the interval
  };
  FloodCounts Flood;

  // Accepts waiting for a handshake to end, tried again at the end of a turn in which one
  // ended or the listener closed.
  std::vector<Waiter> Waiters;

 private:
  const std::size_t backlog_;
  bool closed_ = false;
  bool admitting_ = true;
  std::deque<std::shared_ptr<VTCPConn>> half_open_;  // oldest first
  std::deque<Ended> ended_;                          // in the order the handshakes ended
};

}  // namespace tcp
