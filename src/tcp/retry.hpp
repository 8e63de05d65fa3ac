#pragma once
// The retry schedule of the handshake and of the FIN: attempt i (0..3) waits 2(i+1) seconds,
// so resends go out at 2, 6 and 12 s and the procedure gives up at 20 s.

#include <chrono>

namespace tcp {

inline constexpr int kRetryAttempts = 4;

inline std::chrono::seconds RetryWait(int attempt) {
  return std::chrono::seconds(2 * (attempt + 1));
}

}  // namespace tcp
