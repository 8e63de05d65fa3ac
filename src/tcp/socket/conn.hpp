#pragma once
// The connection record and state machine data. Always held by std::shared_ptr.
//
// One object owns everything about a connection: its state, both sequence spaces, the rings,
// every deadline and retry counter. It is changed only under Mtx, by three kinds of input (a
// segment arrived, a socket call, time passed), each of which gets `now` from its caller and
// leaves what it produced (segments, texts, wake-ups) in an Outbox; see machine.hpp. Nothing in
// here sleeps, blocks or sends: the driver in proto/ releases the lock and then acts on the
// Outbox. State is mirrored in an atomic so that listings can read it without the lock.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "tcp/socket/open_outcome.hpp"
#include "tcp/socket/records.hpp"
#include "tcp/socket/ring.hpp"
#include "tcp/socket/seq.hpp"
#include "tcp/socket/state.hpp"
#include "util/channel.hpp"
#include "util/timer.hpp"

namespace tcp::socket {

class VTCPListener;

enum class CongestionControl : std::uint8_t { None, Tahoe };
// "tahoe" switches congestion control on; any other text means none.
CongestionControl CongestionControlFromName(std::string_view name);

inline constexpr std::uint16_t MaxSegmentPayload = 1360;
inline constexpr std::chrono::nanoseconds InitialSRTT = std::chrono::seconds(1);

struct VTCPConn {
  VTCPConn(std::uint16_t sid, std::uint32_t local_ip, std::uint16_t local_port,
           std::uint32_t remote_ip, std::uint16_t remote_port, SocketState state, std::uint32_t isn,
           std::uint32_t initial_ack);
  VTCPConn(const VTCPConn&) = delete;
  VTCPConn& operator=(const VTCPConn&) = delete;

  const std::uint16_t SID;
  const std::uint32_t LocalIPAddress;
  const std::uint32_t RemoteIPAddress;
  const std::uint16_t LocalPort;
  const std::uint16_t RemotePort;
  const std::uint32_t BufferSize = DefaultBufferSize;

  // Guards every field below except the atomics. Socket calls wait on Cv under it.
  mutable std::mutex Mtx;
  std::condition_variable Cv;
  int Waiters = 0;                // calls waiting on Cv
  std::uint32_t WriterWants = 0;  // free send-buffer room a waiting writer needs; 0: none
  std::optional<util::Clock::time_point> ArmedAt;  // deadline the driver's timer is set for
  std::optional<util::Timer> Timer;                // made by the driver when first needed
  // The listener that made this connection for a client's SYN; set before it is shared.
  std::weak_ptr<VTCPListener> Listener;

  std::atomic<SocketState> State;  // written only by SetState
  OpenOutcome Open = OpenOutcome::Pending;
  bool Reset = false;  // ended by the peer's RST

  CircularBuffer SendBuffer{DefaultBufferSize};
  CircularBuffer ReceiveBuffer{DefaultBufferSize};

  // --- sending side ---
  std::chrono::nanoseconds SRTT = InitialSRTT;  // exactly 1 s means no sample yet
  util::Clock::time_point ReceiveTimeout;       // retransmission deadline while data is in flight
  int RetransmissionCount = 1;
  std::uint32_t SeqN;
  std::uint32_t OldestUnackedByte;
  std::uint32_t LastByteWritten;
  std::uint16_t ReceiverWindow = 65535;
  std::deque<Segment> SentSegmentsMetadata;
  CongestionControl CCAlgo = CongestionControl::None;
  std::uint16_t Cwnd = 4080;
  std::uint16_t Ssthresh = 40800;
  std::uint16_t BytesAcknowledged = 0;
  int DuplicateAckCount = 0;
  std::optional<util::Clock::time_point> ProbeAt;  // next zero-window probe

  // --- receiving side ---
  std::uint32_t AckN;
  std::uint32_t LastByteRead;
  std::deque<EarlyArrival> EarlyArrivalQueue;  // ascending StartSeq
  std::uint32_t LastAdvertisedWindow = DefaultBufferSize;
  bool PeerFinReceived = false;
  std::optional<std::uint32_t> PeerFinAt;  // sequence number of a FIN that arrived early

  // --- opening and closing ---
  int Attempt = 0;                                 // of the handshake or FIN retry schedule
  std::optional<util::Clock::time_point> RetryAt;  // next resend or give-up of that schedule
  std::atomic<bool> WriteClose{false};
  std::atomic<bool> ReadClose{false};
  bool CloseRequested = false;  // the FIN goes out once everything written is acknowledged
  bool FinSent = false;
  bool FinAcked = false;
  std::uint32_t FinSeq = 0;  // SeqN when our FIN went out
  std::uint32_t FINAckN = 0;
  std::vector<std::uint8_t> FinBytes;  // resends repeat the FIN exactly
  std::optional<util::Clock::time_point> TimeWaitEnd;
  std::optional<util::Clock::time_point> FinWait2End;

  bool Tahoe() const { return CCAlgo == CongestionControl::Tahoe; }

  // Window computations (unsigned 32-bit, modulo 2^32); callers hold Mtx.
  std::uint32_t InFlightBytes() const { return SeqN - OldestUnackedByte; }
  std::uint32_t BytesToBeSent() const { return LastByteWritten - SeqN + 1; }
  std::uint32_t SendBufferUsed() const { return LastByteWritten - OldestUnackedByte + 1; }
  std::uint32_t FreeSendRoom() const { return BufferSize - SendBufferUsed(); }
  bool TimeToFin() const { return SeqGT(OldestUnackedByte, LastByteWritten); }
  std::uint32_t UnreadBytes() const { return AckN - LastByteRead - 1; }
  // BufferSize in SYN_SENT (nothing received yet), else BufferSize - UnreadBytes.
  std::uint32_t AdvertisedWindow() const;
  // The acknowledgement number segments carry: AckN, plus one for the peer's FIN once it has
  // been received, except in LAST_ACK, whose FIN repeats the peer's FIN number as its peers
  // expect. AckN itself never counts the FIN, so it is never taken for a byte of data.
  std::uint32_t AckField() const;
  // No more data can arrive from the peer.
  bool InputEnded() const;
  // Data may still be written and sent.
  bool OutputOpen() const;
};

// Makes a connection: SeqN = OldestUnackedByte = isn, LastByteWritten = isn - 1, AckN =
// initial_ack, LastByteRead = initial_ack - 1. It is not put into any table.
std::shared_ptr<VTCPConn> CreateVTCPConn(std::uint16_t sid, std::uint32_t local_ip,
                                         std::uint16_t local_port, std::uint32_t remote_ip,
                                         std::uint16_t remote_port, SocketState state,
                                         std::uint32_t isn, std::uint32_t initial_ack);

}  // namespace tcp::socket
