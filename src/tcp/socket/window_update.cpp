/*
 * Checks the last advertised window, the state and the current window in turn, and only if all
 * three pass sends one segment, numbered from SeqN, whose shared lock is released before sending.
 */
#include "tcp/socket/window_update.hpp"

#include "tcp/socket/segment_builder.hpp"

namespace tcp::socket {

void AfterApplicationRead(VTCPConn& c) {
  if (c.LastAdvertisedWindow.load(std::memory_order_relaxed) >= MaxSegmentPayload) return;
  if (c.State.load() != SocketState::Established) return;
  if (c.AdvertisedWindow() < MaxSegmentPayload) return;
  std::uint32_t seq;
  {
    std::shared_lock<std::shared_mutex> lk(c.SendingFieldsMtx);
    seq = c.SeqN;
  }
  EmitTCPPacket(c, CreateTCPPacket(c, seq));
}

}  // namespace tcp::socket
