// The loopback interface: packets the node sends to one of its own addresses.
//
// Its wire is a queue the loop reads while it handles input: a packet sent while another is
// being handled (a protocol answering a packet from the node to itself) waits until the
// current handling is done, so no handler ever runs inside another and every packet is handled
// whole before the next one starts, in the order sent.
#include <utility>

#include "ip/stack.hpp"

namespace ip {

void IPStack::HandleInput(IPPacket& packet) {
  if (handling_) {
    packet.OwnPayload();  // its sender's bytes are gone by the time it is handled
    loopback_.push_back(std::move(packet));
    return;
  }
  handling_ = true;
  HandlePacket(packet);
  while (!loopback_.empty()) {
    IPPacket next = std::move(loopback_.front());
    loopback_.pop_front();
    HandlePacket(next);
  }
  handling_ = false;
}

}  // namespace ip
