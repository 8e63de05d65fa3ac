#include "tcp/socket/conn.hpp"

#include "tcp/socket/sender.hpp"

namespace tcp::socket {

CongestionControl CongestionControlFromName(std::string_view name) {
  return name == "tahoe" ? CongestionControl::Tahoe : CongestionControl::None;
}

VTCPConn::VTCPConn(std::uint16_t sid, std::uint32_t local_ip, std::uint16_t local_port,
                   std::uint32_t remote_ip, std::uint16_t remote_port, SocketState state,
                   std::uint32_t isn, std::uint32_t initial_ack, EmitFn emit)
    : SID(sid),
      LocalIPAddress(local_ip),
      RemoteIPAddress(remote_ip),
      LocalPort(local_port),
      RemotePort(remote_port),
      Emit(std::move(emit)),
      State(state),
      ReceiveTimeout(util::Clock::now()),
      SeqN(isn),
      OldestUnackedByte(isn),
      LastByteWritten(isn - 1),
      AckN(initial_ack),
      LastByteRead(initial_ack - 1) {}

void VTCPConn::NotifyWaiters() {
  { std::lock_guard<std::mutex> g(WaitMtx); }
  WaitCv.notify_all();
}

void VTCPConn::SetState(SocketState s) {
  State.store(s);
  NotifyWaiters();
  if (s == SocketState::Closed) TriggerSendChan.TrySend(true);
}

std::uint32_t VTCPConn::InFlightBytes() const {
  std::shared_lock<std::shared_mutex> lk(SendingFieldsMtx);
  return SeqN - OldestUnackedByte;
}

std::uint32_t VTCPConn::BytesToBeSent() const {
  std::shared_lock<std::shared_mutex> lk(SendingFieldsMtx);
  return LastByteWritten - SeqN + 1;
}

std::uint32_t VTCPConn::SendBufferUsed() const {
  std::shared_lock<std::shared_mutex> lk(SendingFieldsMtx);
  return LastByteWritten - OldestUnackedByte + 1;
}

bool VTCPConn::TimeToFin() const {
  std::shared_lock<std::shared_mutex> lk(SendingFieldsMtx);
  return SeqGT(OldestUnackedByte, LastByteWritten);
}

std::uint32_t VTCPConn::UnreadBytes() const {
  return AckN.load() - LastByteRead.load() - 1;
}

std::uint32_t VTCPConn::AdvertisedWindow() const {
  if (State.load() == SocketState::SynSent) return BufferSize;
  return BufferSize - (AckN.load() - LastByteRead.load()) + 1;
}

std::shared_ptr<VTCPConn> CreateVTCPConn(std::uint16_t sid, std::uint32_t local_ip,
                                         std::uint16_t local_port, std::uint32_t remote_ip,
                                         std::uint16_t remote_port, SocketState state,
                                         std::uint32_t isn, std::uint32_t initial_ack,
                                         EmitFn emit) {
  auto c = std::make_shared<VTCPConn>(sid, local_ip, local_port, remote_ip, remote_port, state, isn,
                                      initial_ack, std::move(emit));
  std::weak_ptr<VTCPConn> weak = c;
  c->RtoTimer.emplace([weak] {
    if (auto conn = weak.lock()) OnRtoTimer(*conn);
  });
  return c;
}

}  // namespace tcp::socket
