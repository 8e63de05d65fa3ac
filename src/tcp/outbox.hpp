#pragma once
// What one input to a connection's machine produced. The driver acts on it on the loop, once the
// input has run: segments leave in order, events go to whoever reports them, waiting calls are
// woken. The machine says what happened; it never decides how that is shown.

#include <cstdint>
#include <vector>

#include "ip/packet.hpp"

namespace tcp {

enum class EventKind : std::uint8_t {
  Opened,            // the handshake completed
  Refused,           // the peer answered our SYN with a reset
  OpeningReset,      // the client reset the half-open connection
  OpeningFailed,     // the handshake gave up, or the opening was aborted
  HandshakeRetry,    // Attempt: the handshake's wait number Attempt ended
  FinRetry,          // Attempt: our FIN's wait number Attempt ended
  CloseGaveUp,       // our FIN was never acknowledged: CLOSED
  Closed,            // the close sequence completed: CLOSED
  FinWait2TimedOut,  // the peer never sent its FIN after a full close: CLOSED
  SenderGaveUp,      // data was never acknowledged: CLOSED
  KeepAliveGaveUp,   // the peer answered no keep-alive probe: CLOSED
};

struct Event {
  EventKind Kind;
  int Attempt = 0;
  // The passive side: the server of a handshake, the side in LAST_ACK of a close.
  bool Passive = false;
  bool operator==(const Event&) const = default;
};

// Whether the event ends the opening of a connection.
inline bool EndsOpening(EventKind k) {
  return k == EventKind::Opened || k == EventKind::Refused || k == EventKind::OpeningReset ||
         k == EventKind::OpeningFailed;
}

struct Outbox {
  std::vector<ip::PacketBuffer> Segments;  // marshalled, in sending order
  // A cumulative acknowledgement of in-order data is owed. Nothing is built for it here: the
  // driver has the machine build it once at the end of the turn (Machine::OwedAck), from
  // the numbers it has then, unless a segment leaving before that carries it.
  bool AckOwed = false;
  std::vector<Event> Events;
  bool Wake = false;   // a waiting socket call may be able to go on
  bool Acked = false;  // the acknowledgement moved on: a writer waiting for room may go on

  void Report(EventKind kind, int attempt = 0, bool passive = false) {
    Events.push_back({kind, attempt, passive});
  }
};

}  // namespace tcp
