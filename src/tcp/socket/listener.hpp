#pragma once
// A listening socket. Every SYN to its port gets a half-open connection of its own at once
// (made by the demultiplexer), each with its own retry schedule; the listener keeps them,
// oldest first, and queues each one whose handshake ended, in the order they ended, for the
// accept loop. Nothing here waits except NextEnded.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "tcp/socket/open_outcome.hpp"

namespace tcp::socket {

struct VTCPConn;

// Half-open connections one listener keeps; a SYN beyond them drops the oldest, so that a
// flood of SYNs that are never completed cannot keep a real client out. A client that opens
// thousands of connections at once (as the kernel does from non-blocking connects) has many
// SYNs on the way before the first ACK comes back: at 128 the oldest of them, already answered,
// were dropped and their peers left with connections the node had forgotten.
inline constexpr std::size_t kHalfOpenBacklog = 1024;

class VTCPListener {
 public:
  VTCPListener(std::uint16_t sid, std::uint16_t port, std::size_t backlog = kHalfOpenBacklog)
      : SID(sid), LocalPort(port), backlog_(backlog) {}
  VTCPListener(const VTCPListener&) = delete;
  VTCPListener& operator=(const VTCPListener&) = delete;

  const std::uint16_t SID;
  const std::uint16_t LocalPort;

  struct Admission {
    bool Admitted = false;              // false once the listener is closed
    std::shared_ptr<VTCPConn> Dropped;  // the oldest half-open one, pushed out to make room
  };
  // Keeps a new half-open connection.
  Admission AddHalfOpen(const std::shared_ptr<VTCPConn>& conn);

  // The handshake of `conn` ended. A connection that is half-open here is queued for the accept
  // loop with its outcome; any other (dropped for room, or the listener closed) is ignored.
  void HandshakeEnded(const std::shared_ptr<VTCPConn>& conn, OpenOutcome how);

  struct Ended {
    std::shared_ptr<VTCPConn> Conn;
    OpenOutcome How;
  };
  // The next connection whose handshake ended, waiting as long as needed; nullopt once the
  // listener is closed.
  std::optional<Ended> NextEnded();

  // Admits nothing more and ends NextEnded.
  void Close();

  std::size_t HalfOpenCount() const;

 private:
  const std::size_t backlog_;
  mutable std::mutex mtx_;
  std::condition_variable cv_;
  bool closed_ = false;
  std::deque<std::shared_ptr<VTCPConn>> half_open_;  // oldest first
  std::deque<Ended> ended_;                          // in the order the handshakes ended
};

}  // namespace tcp::socket
