#pragma once
// The node's one clock: monotonic, for deadlines and round-trip times.

#include <chrono>

namespace util {

using Clock = std::chrono::steady_clock;

}  // namespace util
