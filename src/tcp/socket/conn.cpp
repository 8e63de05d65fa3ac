/*
 * Sets up a connection's sequence counters and derives from them, the state and the FIN flags what
 * to advertise, what to acknowledge and whether each direction is still open.
 */
#include "tcp/socket/conn.hpp"

namespace tcp::socket {

CongestionControl CongestionControlFromName(std::string_view name) {
  return name == "tahoe" ? CongestionControl::Tahoe : CongestionControl::None;
}

// Starts with nothing in flight and nothing unread, each "last" position being one before the next
// byte. With isn 5000, SeqN is 5000 and LastByteWritten 4999.
VTCPConn::VTCPConn(std::uint16_t sid, std::uint32_t local_ip, std::uint16_t local_port,
                   std::uint32_t remote_ip, std::uint16_t remote_port, SocketState state,
                   std::uint32_t isn, std::uint32_t initial_ack)
    : SID(sid),
      LocalIPAddress(local_ip),
      RemoteIPAddress(remote_ip),
      LocalPort(local_port),
      RemotePort(remote_port),
      State(state),
      ReceiveTimeout(util::Clock::now()),
      SeqN(isn),
      OldestUnackedByte(isn),
      LastByteWritten(isn - 1),
      AckN(initial_ack),
      LastByteRead(initial_ack - 1) {}

// Unread bytes number AckN - LastByteRead - 1, so a fresh connection offers all of BufferSize and
// one with 100 unread bytes offers 100 less.
std::uint32_t VTCPConn::AdvertisedWindow() const {
  if (State.load(std::memory_order_relaxed) == SocketState::SynSent) return BufferSize;
  return BufferSize - (AckN - LastByteRead) + 1;
}

// The peer's FIN occupies one sequence number. It is added here and not in AckN, where
// AdvertisedWindow would count it as an unread byte.
std::uint32_t VTCPConn::AckField() const {
  const SocketState s = State.load(std::memory_order_relaxed);
  return PeerFinReceived && s != SocketState::LastAck ? AckN + 1 : AckN;
}

bool VTCPConn::InputEnded() const {
  return PeerFinReceived || State.load(std::memory_order_relaxed) == SocketState::Closed;
}

// Writing is open before the handshake completes and also after the peer's FIN, which ends only
// the peer's direction, until our own FIN is sent.
bool VTCPConn::OutputOpen() const {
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

std::shared_ptr<VTCPConn> CreateVTCPConn(std::uint16_t sid, std::uint32_t local_ip,
                                         std::uint16_t local_port, std::uint32_t remote_ip,
                                         std::uint16_t remote_port, SocketState state,
                                         std::uint32_t isn, std::uint32_t initial_ack) {
  return std::make_shared<VTCPConn>(sid, local_ip, local_port, remote_ip, remote_port, state, isn,
                                    initial_ack);
}

}  // namespace tcp::socket
