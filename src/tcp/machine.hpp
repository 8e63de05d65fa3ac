#pragma once
// One connection's state machine. Its data is private: the only ways to change it are its
// inputs (a segment arrived, a socket call, time passed), each of which takes `now` from its
// caller and leaves what it produced (segments, events, wake-ups) in an Outbox. Nothing here
// sleeps, blocks, locks or sends: the driver (NodeInfo, node_info.hpp) runs each input on the
// network loop and acts on the Outbox afterwards. Everything else is a query.

#include <cstdint>
#include <optional>
#include <span>

#include "tcp/machine_calls.hpp"
#include "tcp/machine_data.hpp"
#include "tcp/outbox.hpp"
#include "wire/tcp_segment.hpp"

namespace tcp {

class Machine {
 public:
  // A client about to send its SYN (SYN_SENT; the SYN carries isn).
  // In the standard profile the SYN offers the options of today's TCP.
  static Machine Connecting(const SocketIdentifier& id, std::uint32_t isn,
                            Profile profile = Profile::Classic);
  // A server answering the client's SYN at peer_isn (SYN_RECEIVED; the SYN+ACK carries isn).
  // To a standard stack the SYN+ACK announces our segment size and we keep to the peer's.
  static Machine Answering(const SocketIdentifier& id, std::uint32_t isn, std::uint32_t peer_isn,
                           const PeerDialect& peer = {}, Profile profile = Profile::Classic);

  // --- inputs ---
  // Sends the SYN or the SYN+ACK of the opening state and starts the retry schedule.
  void Open(util::Clock::time_point now, Outbox& out);
  // A server's connection whose SYN+ACK went out as a cookie: as after Open, without sending.
  void Answered(util::Clock::time_point now);
  // A segment of this connection arrived (its checksum already verified).
  void Segment(const wire::TcpPacket& segment, util::Clock::time_point now, Outbox& out);
  // Time passed: does whatever is due at `now`.
  void Tick(util::Clock::time_point now, Outbox& out);
  // Puts as much of data as there is room for after what was written and sends what the
  // windows allow; nothing once no more may be sent. Returns how many bytes it took.
  std::uint32_t Write(std::span<const std::uint8_t> data, util::Clock::time_point now, Outbox& out);
  // Copies up to buffer.size() unread bytes out and returns how many.
  std::uint32_t Read(std::span<std::uint8_t> buffer, Outbox& out);
  // Direction kShutdownWrite: the FIN follows the data (from ESTABLISHED or CLOSE_WAIT).
  // kShutdownRead: nothing more is read. Any other value: both.
  void Shutdown(int direction, util::Clock::time_point now, Outbox& out);
  // Ends a connection that is still opening: CLOSED, without a word to the peer.
  void Abort(Outbox& out);
  // Ends a synchronized connection nobody will serve: resets at the next sequence number and at
  // the start of each segment in flight (the peer takes only the one at its next expected
  // byte), then CLOSED. An opening one is aborted.
  void Reset(Outbox& out);
  // The acknowledgement an input owed (Outbox::AckOwed), built from the numbers of now; none
  // once CLOSED.
  ip::PacketBuffer OwedAck();
  void SetCongestionControl(CongestionControl cc);
  // Probes a silent peer while the connection waits for its data (keepalive.hpp).
  void SetKeepAlive(bool on, util::Clock::time_point now);

  // --- queries ---
  SocketState State() const { return d_.State; }
  const SocketIdentifier& Identifier() const { return d_.Id; }
  OpenOutcome Outcome() const { return d_.Open; }
  bool WasReset() const { return d_.Reset; }
  bool TimedOut() const { return d_.TimedOut; }
  bool PeerFinished() const { return d_.PeerFinReceived; }
  bool ReadClosed() const { return d_.ReadClose; }
  bool WriteClosed() const { return d_.WriteClose; }
  std::uint32_t UnreadBytes() const { return d_.UnreadBytes(); }
  std::uint32_t FreeSendRoom() const { return d_.FreeSendRoom(); }
  std::uint32_t SendBufferUsed() const { return d_.SendBufferUsed(); }
  bool InputEnded() const { return d_.InputEnded(); }
  bool OutputOpen() const { return d_.OutputOpen(); }
  // The earliest deadline still ahead, if any; none once CLOSED.
  std::optional<util::Clock::time_point> NextDeadline() const;
  // Everything else, read-only (tests and the fuzzer check the numbers through it).
  const MachineData& Data() const { return d_; }

 private:
  Machine(const SocketIdentifier& id, SocketState state, Seq iss, Seq rcv_nxt,
          const PeerDialect& peer = {}, Profile profile = Profile::Classic)
      : d_(id, state, iss, rcv_nxt, profile) {
    d_.TakePeerDialect(peer);
  }

  MachineData d_;
};

}  // namespace tcp
