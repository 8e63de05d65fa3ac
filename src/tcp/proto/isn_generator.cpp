#include "tcp/proto/isn_generator.hpp"

#include <atomic>
#include <chrono>

#include "util/channel.hpp"

namespace proto {

namespace {
constexpr std::chrono::milliseconds kTick{4};
std::atomic<util::Clock::rep> g_start{util::Clock::now().time_since_epoch().count()};
}  // namespace

void StartISNClock() {
  g_start.store(util::Clock::now().time_since_epoch().count());
}

std::uint32_t CurrentISN(std::uint32_t, std::uint16_t, std::uint32_t, std::uint16_t) {
  const util::Clock::duration elapsed =
      util::Clock::now().time_since_epoch() - util::Clock::duration(g_start.load());
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(elapsed / kTick));
}

}  // namespace proto
