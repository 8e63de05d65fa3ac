#include "tcp/machine_data.hpp"

namespace tcp {

MachineData::MachineData(const SocketIdentifier& id, SocketState state, Seq iss, Seq rcv_nxt)
    : Id(id),
      State(state),
      RetransmitAt(util::Clock::now()),
      Iss(iss),
      SndUna(iss),
      SndNxt(iss),
      LastByteWritten(iss - 1),
      RcvNxt(rcv_nxt),
      LastByteRead(rcv_nxt - 1) {}

std::uint32_t MachineData::RcvWnd() const {
  if (State.load(std::memory_order_relaxed) == SocketState::SynSent) return kDefaultBufferSize;
  return kDefaultBufferSize - UnreadBytes();
}

Seq MachineData::AckField() const {
  const SocketState s = State.load(std::memory_order_relaxed);
  return PeerFinReceived && s != SocketState::LastAck ? RcvNxt + 1 : RcvNxt;
}

bool MachineData::InputEnded() const {
  return PeerFinReceived || State.load(std::memory_order_relaxed) == SocketState::Closed;
}

bool MachineData::OutputOpen() const {
  switch (State.load(std::memory_order_relaxed)) {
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
