#pragma once
// The connection record. Always held by std::shared_ptr and made by CreateVTCPConn.
//
// Locking: the sending-side fields (SeqN, OldestUnackedByte, LastByteWritten, ReceiverWindow,
// SentSegmentsMetadata, RetransmissionCount, ReceiveTimeout, SRTT, Cwnd, Ssthresh,
// BytesAcknowledged, DuplicateAckCount) are read and changed under SendingFieldsMtx. State,
// AckN, LastByteRead, FINAckN, WriteClose, ReadClose and CCAlgo are atomics. The receive ring
// is written at and after AckN by the receive path (which publishes AckN after copying) and
// read below AckN by the reader (which publishes LastByteRead after copying). The send ring is
// written after LastByteWritten by the writer, which publishes LastByteWritten under the lock
// after copying. EarlyArrivalQueue is touched only by the receive path.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>

#include "tcp/packet/send_request.hpp"
#include "tcp/packet/tcp_packet.hpp"
#include "tcp/socket/records.hpp"
#include "tcp/socket/ring.hpp"
#include "tcp/socket/seq.hpp"
#include "tcp/socket/state.hpp"
#include "util/channel.hpp"
#include "util/timer.hpp"

namespace tcp::socket {

// Output hook: every segment a connection sends goes through it.
using EmitFn = std::function<void(packet::SendPacketRequest)>;

enum class CongestionControl : std::uint8_t { None, Tahoe };
// "tahoe" switches congestion control on; any other text means none.
CongestionControl CongestionControlFromName(std::string_view name);

inline constexpr std::uint16_t MaxSegmentPayload = 1360;
inline constexpr std::chrono::nanoseconds InitialSRTT = std::chrono::seconds(1);

struct VTCPConn {
  VTCPConn(std::uint16_t sid, std::uint32_t local_ip, std::uint16_t local_port,
           std::uint32_t remote_ip, std::uint16_t remote_port, SocketState state, std::uint32_t isn,
           std::uint32_t initial_ack, EmitFn emit);
  VTCPConn(const VTCPConn&) = delete;
  VTCPConn& operator=(const VTCPConn&) = delete;

  const std::uint16_t SID;
  const std::uint32_t LocalIPAddress;
  const std::uint32_t RemoteIPAddress;
  const std::uint16_t LocalPort;
  const std::uint16_t RemotePort;

  // Hand-over of segments to a waiting open or close procedure (rendezvous: the demultiplexer
  // uses TrySend and drops the segment when nobody waits).
  util::Chan<packet::TcpPacket> PacketChan{0};
  const EmitFn Emit;
  // Wake-ups of the sender task; producers use TrySend, pending wake-ups coalesce.
  util::Chan<bool> TriggerSendChan{1};
  util::Chan<bool> RetransmissionChan{1};
  util::Chan<bool> FinChan{0};

  std::atomic<SocketState> State;

  CircularBuffer SendBuffer{DefaultBufferSize};
  CircularBuffer ReceiveBuffer{DefaultBufferSize};
  const std::uint32_t BufferSize = DefaultBufferSize;

  // --- under SendingFieldsMtx ---
  std::chrono::nanoseconds SRTT = InitialSRTT;  // exactly 1 s means no sample yet
  util::Clock::time_point ReceiveTimeout;
  int RetransmissionCount = 1;
  std::uint32_t SeqN;
  std::uint32_t OldestUnackedByte;
  std::uint32_t LastByteWritten;
  std::uint16_t ReceiverWindow = 65535;
  std::deque<Segment> SentSegmentsMetadata;
  std::uint16_t Cwnd = 4080;
  std::uint16_t Ssthresh = 40800;
  std::uint16_t BytesAcknowledged = 0;
  int DuplicateAckCount = 0;
  bool ProbeScheduled = false;  // a zero-window probe re-trigger is pending
  mutable std::shared_mutex SendingFieldsMtx;

  // --- receive side ---
  std::atomic<std::uint32_t> AckN;
  std::atomic<std::uint32_t> LastByteRead;
  std::deque<EarlyArrival> EarlyArrivalQueue;  // receive path only, ascending StartSeq

  // Window carried by the last segment built (any task may build one).
  mutable std::atomic<std::uint32_t> LastAdvertisedWindow{DefaultBufferSize};

  std::atomic<bool> WriteClose{false};
  std::atomic<bool> ReadClose{false};
  std::atomic<std::uint32_t> FINAckN{0};
  util::Clock::time_point TermStart{};  // never set
  bool IsTerm = false;                  // never set
  std::atomic<CongestionControl> CCAlgo{CongestionControl::None};

  // Set when the sender task has ended; its channels are closed then.
  std::atomic<bool> SenderDone{false};

  // Waiting for counters and state: wait on WaitCv under WaitMtx with a predicate.
  // NotifyWaiters runs when AckN or OldestUnackedByte advance, on every state change and when
  // the sender task ends.
  std::mutex WaitMtx;
  std::condition_variable WaitCv;
  void NotifyWaiters();

  // Waits until pred() holds (checked under WaitMtx); false if the deadline passed first.
  template <class Pred>
  bool WaitUntil(Pred pred, util::Clock::time_point deadline) {
    std::unique_lock<std::mutex> lk(WaitMtx);
    return WaitCv.wait_until(lk, deadline, pred);
  }
  template <class Pred>
  void Wait(Pred pred) {
    std::unique_lock<std::mutex> lk(WaitMtx);
    WaitCv.wait(lk, pred);
  }

  // The only way to change State. Wakes waiters; CLOSED also lets the sender task end.
  void SetState(SocketState s);
  void SetCCAlgo(std::string_view name) { CCAlgo.store(CongestionControlFromName(name)); }
  bool Tahoe() const { return CCAlgo.load(std::memory_order_relaxed) == CongestionControl::Tahoe; }

  // Window computations (unsigned 32-bit, modulo 2^32). These take the read side of
  // SendingFieldsMtx themselves: do not call them while holding it.
  std::uint32_t InFlightBytes() const;   // SeqN - OldestUnackedByte
  std::uint32_t BytesToBeSent() const;   // LastByteWritten - SeqN + 1
  std::uint32_t SendBufferUsed() const;  // LastByteWritten - OldestUnackedByte + 1
  bool TimeToFin() const;                // OldestUnackedByte > LastByteWritten
  // Lock-free (atomics only).
  std::uint32_t UnreadBytes() const;       // AckN - LastByteRead - 1
  std::uint32_t AdvertisedWindow() const;  // BufferSize in SYN_SENT, else BufferSize - Unread

  // Retransmission timer; armed by SetRTO. Created by CreateVTCPConn.
  std::optional<util::Timer> RtoTimer;
  // Deadline the RtoTimer is armed for (under SendingFieldsMtx); nullopt when idle.
  std::optional<util::Clock::time_point> RtoArmedAt;
};

// Makes a connection with fresh channels and rings: SeqN = OldestUnackedByte = isn,
// LastByteWritten = isn - 1, AckN = initial_ack, LastByteRead = initial_ack - 1. It is not put
// into any table and no task is started.
std::shared_ptr<VTCPConn> CreateVTCPConn(std::uint16_t sid, std::uint32_t local_ip,
                                         std::uint16_t local_port, std::uint32_t remote_ip,
                                         std::uint16_t remote_port, SocketState state,
                                         std::uint32_t isn, std::uint32_t initial_ack, EmitFn emit);

}  // namespace tcp::socket
