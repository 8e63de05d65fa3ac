/*
 * Sets up a connection's numbers and answers questions derived from them. The constructor picks
 * ring sizes by profile, and TakePeerDialect then narrows segment size and options to what the
 * peer's SYN allows.
 */
#include "tcp/machine_data.hpp"

namespace tcp {

// Both "last byte" fields start one below their sequence so that the distances begin at zero: with
// iss 1000, SendBufferUsed() is (999 + 1) - 1000 = 0.
MachineData::MachineData(const SocketIdentifier& id, SocketState state, Seq iss, Seq rcv_nxt,
                         Profile profile)
    : Id(id),
      State(state),
      Prof(profile),
      SendBuffer(profile == Profile::Standard ? kStandardSendBuffer : kDefaultSendBufferSize),
      ReceiveBuffer(profile == Profile::Standard ? kStandardReceiveBuffer : kDefaultBufferSize),
      Iss(iss),
      SndUna(iss),
      SndNxt(iss),
      LastByteWritten(iss - 1),
      RcvNxt(rcv_nxt),
      LastByteRead(rcv_nxt - 1) {}

std::uint32_t MachineData::RcvWnd() const {
  if (State == SocketState::SynSent) return kDefaultBufferSize;
  return ReceiveBuffer.Len() - UnreadBytes();
}

void MachineData::TakePeerDialect(const PeerDialect& peer) {
  StandardPeer = peer.Standard;
  // An announced size of 0 is ignored, since it would leave no room for data.
  if (peer.Mss && *peer.Mss > 0) SendMss = std::min(kMaxSegmentPayload, *peer.Mss);
  if (!Standard()) return;
  // Our SYN offers every option, our SYN+ACK those the client offered: what the peer's SYN
  // carried is what holds.
  const wire::TcpOptions& o = peer.Options;
  Std.Opt.Sack = o.SackPermitted;
  Std.Opt.Timestamps = o.Ts.has_value();
  if (o.Ts) Std.TsRecent = o.Ts->Value;
  Std.Opt.WindowScale = o.WindowShift.has_value();
  Std.Opt.SndShift = o.WindowShift.value_or(0);
  Std.Opt.RcvShift = o.WindowShift ? WindowShiftFor(ReceiveBuffer.Len()) : 0;
  // Comes last because Smss() depends on SendMss and on the timestamp option, both settled above.
  Std.Rule = MakeWindowRule(Std.Cc, Smss());
}

Seq MachineData::AckField() const {
  const SocketState s = State;
  // With RcvNxt 5000 and the peer's FIN received this gives 5001, but 5000 in LAST_ACK.
  return PeerFinReceived && s != SocketState::LastAck ? RcvNxt + 1 : RcvNxt;
}

bool MachineData::InputEnded() const {
  return PeerFinReceived || State == SocketState::Closed;
}

bool MachineData::OutputOpen() const {
  switch (State) {
    case SocketState::SynSent:
    case SocketState::SynReceived:
    case SocketState::Established:
    case SocketState::CloseWait:
      return !FinSent;
    default:
      return false;
  }
}

}  // namespace tcp
