#pragma once
// The waits of the open and close procedures. Tests shorten them; the node keeps the defaults.

#include <chrono>

namespace proto {

struct Timing {
  // Attempt i (0..3) of a handshake or close waits (i + 1) * RetryStep.
  std::chrono::milliseconds RetryStep{2000};
  std::chrono::milliseconds TimeWait{10000};
  // Tick of the open-ended waits (peer's FIN, drain kicks) and of the table refresh.
  std::chrono::milliseconds Tick{1000};
};

inline constexpr int kRetryAttempts = 4;

// The values in force (shared by every node in the process).
const Timing& CurrentTiming();
void SetTimingForTests(const Timing& t);

inline std::chrono::milliseconds RetryWait(int attempt) {
  return CurrentTiming().RetryStep * (attempt + 1);
}

}  // namespace proto
