// The loopback queue: packets the node sends to one of its own addresses.
//
// Such a packet is handled like an arrival, on the task that sent it. When that task is itself
// handling an arrival (a protocol answering a packet from the node to itself), the packet waits
// until the current handling is done, so no handler ever runs inside another and every packet
// is handled whole before the next one starts, in the order sent.
#include <deque>
#include <utility>

#include "ipstack/ipstack.hpp"

namespace ipstack {

namespace {

struct Looped {
  IPStack* stack;
  IPPacket packet;
};

// The queue of the input being handled on this task; null while the task handles none.
thread_local std::deque<Looped>* t_loopback = nullptr;

}  // namespace

void IPStack::handleInput(IPPacket& packet) {
  if (t_loopback != nullptr) {
    packet.OwnPayload();  // its sender's bytes are gone by the time it is handled
    t_loopback->push_back(Looped{this, std::move(packet)});
    return;
  }
  std::deque<Looped> queue;
  t_loopback = &queue;
  handlePacket(packet);
  while (!queue.empty()) {
    Looped next = std::move(queue.front());
    queue.pop_front();
    next.stack->handlePacket(next.packet);
  }
  t_loopback = nullptr;
}

}  // namespace ipstack
