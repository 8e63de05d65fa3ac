#pragma once
// The data of one connection's state machine: its state, both sequence spaces, the rings, every
// deadline and retry counter. A Machine (machine.hpp) holds it privately; only the machine's
// steps (the files of this folder that take a MachineData&) change it. Nothing in here sleeps,
// blocks or sends. Like the machine, it lives on the network loop only.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>
#include <vector>

#include "ip/packet.hpp"
#include "tcp/congestion.hpp"
#include "tcp/profile.hpp"
#include "tcp/records.hpp"
#include "tcp/reorder_queue.hpp"
#include "tcp/ring.hpp"
#include "tcp/rtt.hpp"
#include "tcp/seq.hpp"
#include "tcp/standard_state.hpp"
#include "tcp/state.hpp"
#include "util/clock.hpp"
#include "wire/tcp_segment.hpp"

namespace tcp {

// The send ring holds several windows: while one window is in flight the writer has already
// put the next one in, so an acknowledgement releases data at once instead of waking it. The
// classic profile's; the standard profile's is kStandardSendBuffer.
inline constexpr std::uint32_t kDefaultSendBufferSize = 256 * 1024;

// What a peer's SYN or SYN+ACK told of its stack.
struct PeerDialect {
  bool Standard = false;             // its segments carry options: a standard stack, not a node
  std::optional<std::uint16_t> Mss;  // the largest segment it takes, where it said so
  wire::TcpOptions Options{};        // all it offered
  static PeerDialect Of(const wire::TcpPacket& syn) {
    return {wire::CarriesOptions(syn.Header), syn.Mss, wire::ParseOptions(syn.Options.View())};
  }
  // The profile a SYN of this peer is answered in, on every node: a standard stack's SYN (one
  // with options) in the standard profile, a node's (which never has any) in the classic one.
  Profile AnswerProfile() const { return Standard ? Profile::Standard : Profile::Classic; }
};

struct MachineData {
  // Iss = SndNxt = SndUna = iss, LastByteWritten = iss - 1, RcvNxt = rcv_nxt,
  // LastByteRead = rcv_nxt - 1.
  MachineData(const SocketIdentifier& id, SocketState state, Seq iss, Seq rcv_nxt,
              Profile profile = Profile::Classic);
  MachineData(const MachineData&) = delete;
  MachineData& operator=(const MachineData&) = delete;

  const SocketIdentifier Id;

  SocketState State;  // written only by SetState
  OpenOutcome Open = OpenOutcome::Pending;
  bool Reset = false;  // ended by the peer's RST
  // A client's opening heard from the peer's port (a segment that did not complete it): the
  // port is there, so a handshake that gives up timed out.
  bool HeardInOpening = false;
  bool StandardPeer = false;
  const Profile Prof;
  StandardSide Std;                            // the standard profile's own state
  std::uint16_t SendMss = kMaxSegmentPayload;  // the largest segment sent: ours or the peer's limit

  CircularBuffer SendBuffer;
  CircularBuffer ReceiveBuffer;

  // --- sending side ---
  RttEstimator Rtt;
  util::Clock::time_point RetransmitAt;  // retransmission deadline while data is in flight
  int RetransmissionCount = 1;
  std::uint64_t SegmentsResent = 0;  // data segments sent again: the operator's tools show it
  const Seq Iss;                     // our initial sequence number: the SYN's
  Seq SndUna;                        // oldest byte not acknowledged
  Seq SndNxt;                        // next byte to send
  Seq LastByteWritten;
  std::uint32_t SndWnd = 65535;  // the peer's window (scaled in the standard profile)
  std::deque<Segment> SentSegments;
  Congestion Cc;
  // Set by a loss (a retransmission timeout, or a fast retransmit under "tahoe"): the highest
  // byte sent by then. Until an acknowledgement reaches it the connection is recovering: each
  // acknowledgement that moves but stops short of it shows the next hole.
  std::optional<Seq> RecoveryPoint;
  std::optional<util::Clock::time_point> ProbeAt;  // next zero-window probe

  // --- receiving side ---
  Seq RcvNxt;  // next byte expected; never counts the peer's FIN
  Seq LastByteRead;
  ReorderQueue EarlyArrivals;
  std::uint32_t RcvWndSent = kDefaultBufferSize;
  bool PeerFinReceived = false;
  std::optional<Seq> PeerFinAt;  // sequence number of a FIN that arrived early

  // --- opening and closing ---
  int Attempt = 0;                                 // of the handshake or FIN retry schedule
  std::optional<util::Clock::time_point> RetryAt;  // next resend or give-up of that schedule
  bool WriteClose = false;
  bool ReadClose = false;
  bool CloseRequested = false;  // the FIN goes out once everything written is acknowledged
  bool FinSent = false;
  bool FinAcked = false;
  Seq FinSeq;                 // SndNxt when our FIN went out
  Seq FinRcvNxt;              // RcvNxt when our FIN went out
  ip::PacketBuffer FinBytes;  // resends repeat the FIN exactly
  std::optional<util::Clock::time_point> TimeWaitEnd;
  std::optional<util::Clock::time_point> FinWait2End;

  // --- keep-alive and challenge acknowledgements ---
  bool KeepAlive = false;
  bool TimedOut = false;  // ended because the peer left the keep-alive probes unanswered
  int KeepAliveSent = 0;  // probes since the peer was last heard
  std::optional<util::Clock::time_point> KeepAliveAt;
  util::Clock::time_point ChallengePeriodStart{};
  int ChallengeAcks = 0;  // sent in the period that began at ChallengePeriodStart

  void TakePeerDialect(const PeerDialect& peer);
  bool Standard() const { return Prof == Profile::Standard; }
  // The sender's maximum segment size (RFC 5681's SMSS): the peer's limit less the timestamps
  // every standard segment then carries beside its data (RFC 7323 4.2).
  std::uint32_t Smss() const {
    return Standard() && Std.Opt.Timestamps ? SendMss - kTimestampOptionBytes : SendMss;
  }

  // Window computations (distances between sequence numbers, modulo 2^32).
  std::uint32_t InFlightBytes() const { return SndNxt - SndUna; }
  // One past the highest byte ever sent: SndNxt, unless "tahoe" went back to resend from an
  // older byte.
  Seq HighestSent() const {
    return RecoveryPoint && *RecoveryPoint > SndNxt ? *RecoveryPoint : SndNxt;
  }
  std::uint32_t BytesToBeSent() const { return (LastByteWritten + 1) - SndNxt; }
  std::uint32_t SendBufferUsed() const { return (LastByteWritten + 1) - SndUna; }
  std::uint32_t FreeSendRoom() const { return SendBuffer.Len() - SendBufferUsed(); }
  bool TimeToFin() const { return SndUna > LastByteWritten; }
  std::uint32_t UnreadBytes() const { return RcvNxt - (LastByteRead + 1); }
  // The whole receive ring (kDefaultBufferSize) in SYN_SENT, when nothing has been received
  // yet; else what is left of it after the unread bytes.
  std::uint32_t RcvWnd() const;
  // The acknowledgement number segments carry: RcvNxt, plus one for the peer's FIN once it has
  // been received, except in LAST_ACK, whose FIN repeats the peer's FIN number as its peers
  // expect. RcvNxt itself never counts the FIN, so it is never taken for a byte of data.
  Seq AckField() const;
  // No more data can arrive from the peer.
  bool InputEnded() const;
  // Data may still be written and sent.
  bool OutputOpen() const;
};

}  // namespace tcp
