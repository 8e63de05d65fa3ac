/*
 * Builds initial sequence numbers from a 4 microsecond clock plus a keyed hash of the connection's
 * addresses and ports. The key is drawn on first use and shared by the whole process;
 * CheckISNSecret must succeed before ISN is used, as ISN does not look at Drawn itself.
 */
#include "tcp/isn_generator.hpp"

#include <sodium.h>

#include <chrono>

#include "util/byteorder.hpp"
#include "util/clock.hpp"

namespace tcp {

namespace {

static_assert(crypto_shorthash_KEYBYTES == std::tuple_size_v<ISNKey>);

constexpr std::chrono::microseconds kTick{4};

struct Secret {
  bool Drawn = false;  // false: the random source failed and the key is all zeros
  ISNKey Key{};
};

const Secret& TheSecret() {
  static const Secret s = [] {
    Secret k;
    // sodium_init returns 1 when it already ran, which is success too; only -1 is failure.
    k.Drawn = sodium_init() >= 0;
    if (k.Drawn) randombytes_buf(k.Key.data(), k.Key.size());
    return k;
  }();
  return s;
}

}  // namespace

util::Result<void> CheckISNSecret() {
  if (!TheSecret().Drawn) {
    return util::Unexpected(
        util::Error(ISNError::NoRandomSource, "initial sequence numbers: no random source"));
  }
  return {};
}

std::uint32_t ISNTicks(std::chrono::nanoseconds elapsed) {
  // The division drops the remainder (10 microseconds give 2 ticks), and the narrowing cast does
  // the wrap at 2^32.
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(elapsed / kTick));
}

std::uint32_t ISNClock::Ticks(util::Clock::time_point now) const {
  return ISNTicks(now - start_);
}

std::uint32_t ISNOffset(const ISNKey& key, std::uint32_t local_ip, std::uint16_t local_port,
                        std::uint32_t remote_ip, std::uint16_t remote_port) {
  std::uint8_t tuple[12];
  util::StoreBE32(tuple, local_ip);
  util::StoreBE16(tuple + 4, local_port);
  util::StoreBE32(tuple + 6, remote_ip);
  util::StoreBE16(tuple + 10, remote_port);
  std::uint8_t hash[crypto_shorthash_BYTES];
  crypto_shorthash(hash, tuple, sizeof tuple, key.data());
  // Only the first four of the eight hash bytes are used.
  return util::LoadBE32(hash);
}

std::uint32_t ISNClock::ISN(util::Clock::time_point now, std::uint32_t local_ip,
                            std::uint16_t local_port, std::uint32_t remote_ip,
                            std::uint16_t remote_port) const {
  // The sum wraps at 2^32. The offset is constant for a four-tuple, so reusing one a second later
  // starts 250000 higher.
  return Ticks(now) + ISNOffset(TheSecret().Key, local_ip, local_port, remote_ip, remote_port);
}

}  // namespace tcp
