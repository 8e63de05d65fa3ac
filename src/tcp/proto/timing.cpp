#include "tcp/proto/timing.hpp"

#include <atomic>

namespace proto {

namespace {
// Replaced only by tests, before any procedure runs; published whole through the pointer.
std::atomic<const Timing*> g_timing{new Timing()};
}  // namespace

const Timing& CurrentTiming() {
  return *g_timing.load();
}

// The previous value is kept alive: a procedure may still be reading it.
void SetTimingForTests(const Timing& t) {
  g_timing.store(new Timing(t));
}

}  // namespace proto
