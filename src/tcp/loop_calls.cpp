#include "tcp/loop_calls.hpp"

#include <cassert>

namespace tcp {

namespace {

// Owns the step while it waits among the connection's waiters; gone once the step is done.
bool RunServed(void* context) {
  auto* step = static_cast<std::function<bool()>*>(context);
  if (!(*step)()) return false;
  delete step;
  return true;
}

}  // namespace

void ServeOnLoop([[maybe_unused]] tcp::NodeInfo& node, const std::shared_ptr<VTCPConn>& conn,
                 std::function<bool()> step) {
  assert(node.Loop->InLoop());
  if (step()) return;
  conn->Waiters.push_back(
      VTCPConn::Waiter{RunServed, new std::function<bool()>(std::move(step)), nullptr});
}

}  // namespace tcp
