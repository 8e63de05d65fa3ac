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
#include <vector>

#include "tcp/state.hpp"
#include "util/clock.hpp"

namespace tcp {

struct VTCPConn;

// Half-open connections one listener keeps. A SYN beyond them pushes out the oldest, so that a
// flood of SYNs that are never completed cannot keep a real client out, but only one older than
// kHalfOpenGrace: a younger one has most likely had its SYN+ACK answered, the ACK on the way.
// A SYN that finds only younger ones is ignored, and its sender sends it again. A client that
// opens thousands of connections at once (the kernel from non-blocking connects) has that many
// SYNs on the way before the first ACK comes back; pushing those out left its peers with
// connections the node had forgotten.
inline constexpr std::size_t kHalfOpenBacklog = 1024;
inline constexpr util::Clock::duration kHalfOpenGrace = std::chrono::seconds(1);

class VTCPListener {
 public:
  VTCPListener(std::uint16_t sid, std::uint16_t port, std::size_t backlog = kHalfOpenBacklog,
               util::Clock::duration grace = kHalfOpenGrace)
      : SID(sid), LocalPort(port), backlog_(backlog), grace_(grace) {}
  VTCPListener(const VTCPListener&) = delete;
  VTCPListener& operator=(const VTCPListener&) = delete;

  const std::uint16_t SID;
  const std::uint16_t LocalPort;

  struct Admission {
    // false once the listener is closed, or while the backlog holds only young ones
    bool Admitted = false;
    std::shared_ptr<VTCPConn> Dropped;  // the oldest half-open one, pushed out to make room
  };
  // Keeps a new half-open connection, made at `now`.
  Admission AddHalfOpen(const std::shared_ptr<VTCPConn>& conn, util::Clock::time_point now);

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

  // Admits nothing more. Returns the connections it kept that nobody took (half-open ones and
  // those whose handshake ended), for the caller to end; they are no longer its own.
  std::vector<std::shared_ptr<VTCPConn>> StopAdmitting();
  // Stops admitting (returning what StopAdmitting returns) and ends NextEnded.
  std::vector<std::shared_ptr<VTCPConn>> Close();
  bool Admitting() const;

  std::size_t HalfOpenCount() const;

 private:
  struct HalfOpen {
    std::shared_ptr<VTCPConn> Conn;
    util::Clock::time_point Since;
  };

  const std::size_t backlog_;
  const util::Clock::duration grace_;
  mutable std::mutex mtx_;
  std::condition_variable cv_;
  bool closed_ = false;
  bool admitting_ = true;
  std::deque<HalfOpen> half_open_;  // oldest first
  std::deque<Ended> ended_;         // in the order the handshakes ended
};

}  // namespace tcp
