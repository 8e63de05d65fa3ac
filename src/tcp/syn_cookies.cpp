#include "tcp/syn_cookies.hpp"

#include <sodium.h>

#include <array>

#include "util/byteorder.hpp"

namespace tcp {

namespace {

// A cookie is good for the minute it was made in and the next (RFC 4987 3.6: long enough for
// the ACK, short enough that a captured one soon expires).
constexpr std::chrono::seconds kCookiePeriod{64};
constexpr std::uint32_t kDataBits = 0x7;
constexpr std::uint32_t kStandardBit = 0x4;
// Segment sizes a cookie can carry (index 0: the client named none).
constexpr std::array<std::uint16_t, 4> kMssTable{0, 536, 1220, kMaxSegmentPayload};

using Key = std::array<std::uint8_t, crypto_shorthash_KEYBYTES>;

const Key& CookieKey() {
  static const Key key = [] {
    Key k{};
    // The ISN clock's start-up has already made sure the random source works.
    if (sodium_init() >= 0) randombytes_buf(k.data(), k.size());
    return k;
  }();
  return key;
}

std::uint32_t Period(util::Clock::time_point now) {
  return static_cast<std::uint32_t>(now.time_since_epoch() / kCookiePeriod);
}

// The cookie: the hash of everything, with the data it covers in the low bits.
std::uint32_t Cookie(const SocketIdentifier& id, std::uint32_t client_isn, std::uint32_t period,
                     std::uint32_t data) {
  std::uint8_t in[21];
  util::StoreBE32(in, id.LocalIPAddress);
  util::StoreBE16(in + 4, id.LocalPort);
  util::StoreBE32(in + 6, id.RemoteIPAddress);
  util::StoreBE16(in + 10, id.RemotePort);
  util::StoreBE32(in + 12, client_isn);
  util::StoreBE32(in + 16, period);
  in[20] = static_cast<std::uint8_t>(data);
  std::uint8_t out[crypto_shorthash_BYTES];
  crypto_shorthash(out, in, sizeof in, CookieKey().data());
  return (util::LoadBE32(out) & ~kDataBits) | data;
}

}  // namespace

std::optional<std::uint32_t> MakeSynCookie(const SocketIdentifier& id, std::uint32_t client_isn,
                                           const PeerDialect& peer, util::Clock::time_point now) {
  std::uint32_t mss_index = 0;
  if (peer.Mss) {
    if (*peer.Mss < kMssTable[1]) return std::nullopt;
    while (mss_index + 1 < kMssTable.size() && kMssTable[mss_index + 1] <= *peer.Mss) ++mss_index;
  }
  const std::uint32_t data = (peer.Standard ? kStandardBit : 0) | mss_index;
  return Cookie(id, client_isn, Period(now), data);
}

std::optional<PeerDialect> CheckSynCookie(const SocketIdentifier& id, std::uint32_t client_isn,
                                          std::uint32_t cookie, util::Clock::time_point now) {
  const std::uint32_t period = Period(now);
  const std::uint32_t data = cookie & kDataBits;
  if (cookie != Cookie(id, client_isn, period, data) &&
      cookie != Cookie(id, client_isn, period - 1, data)) {
    return std::nullopt;
  }
  PeerDialect peer;
  peer.Standard = (data & kStandardBit) != 0;
  const std::uint32_t mss_index = data & ~kStandardBit;
  if (mss_index != 0) peer.Mss = kMssTable[mss_index];
  return peer;
}

}  // namespace tcp
