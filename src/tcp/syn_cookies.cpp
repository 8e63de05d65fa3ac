#include "tcp/syn_cookies.hpp"

#include <sodium.h>

#include <array>

#include "util/byteorder.hpp"

namespace tcp {

namespace {

// A cookie is good for the minute it was made in and the next (RFC 4987 3.6: long enough for
// the ACK, short enough that a captured one soon expires).
constexpr std::chrono::seconds kCookiePeriod{64};
// The sequence number's low bits: the client's segment size (an index into kMssTable), whether
// it is a standard stack, and whether it sends timestamps.
constexpr std::uint32_t kDataBits = 0xF;
constexpr std::uint32_t kMssBits = 0x3;
constexpr std::uint32_t kStandardBit = 0x4;
constexpr std::uint32_t kTimestampBit = 0x8;
// Segment sizes a cookie can carry (index 0: the client named none).
constexpr std::array<std::uint16_t, 4> kMssTable{0, 536, 1220, kMaxSegmentPayload};
// The timestamp's low bits: the client's window shift (kNoShift where it offered none) and
// whether it permits SACK.
constexpr std::uint32_t kTsBits = 0x1F;
constexpr std::uint32_t kShiftBits = 0xF;
constexpr std::uint32_t kNoShift = 0xF;
constexpr std::uint32_t kSackBit = 0x10;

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

// The cookie: the hash of everything, with the sequence number's data in its low bits. The
// timestamp's data is hashed too, so that an ACK cannot change what it says.
std::uint32_t Cookie(const SocketIdentifier& id, std::uint32_t client_isn, std::uint32_t period,
                     std::uint32_t data, std::uint32_t ts_data) {
  std::uint8_t in[22];
  util::StoreBE32(in, id.LocalIPAddress);
  util::StoreBE16(in + 4, id.LocalPort);
  util::StoreBE32(in + 6, id.RemoteIPAddress);
  util::StoreBE16(in + 10, id.RemotePort);
  util::StoreBE32(in + 12, client_isn);
  util::StoreBE32(in + 16, period);
  in[20] = static_cast<std::uint8_t>(data);
  in[21] = static_cast<std::uint8_t>(ts_data);
  std::uint8_t out[crypto_shorthash_BYTES];
  crypto_shorthash(out, in, sizeof in, CookieKey().data());
  return (util::LoadBE32(out) & ~kDataBits) | data;
}

// What the two sets of bits say of the client; `ts` are the timestamps of its latest segment.
PeerDialect Dialect(std::uint32_t data, std::uint32_t ts_data,
                    const std::optional<wire::Timestamps>& ts) {
  PeerDialect peer;
  peer.Standard = (data & kStandardBit) != 0;
  if (const std::uint32_t mss_index = data & kMssBits; mss_index != 0) {
    peer.Mss = kMssTable[mss_index];
  }
  peer.Options.Mss = peer.Mss;
  if (data & kTimestampBit) {
    peer.Options.Ts = ts;
    if ((ts_data & kShiftBits) != kNoShift) {
      peer.Options.WindowShift = static_cast<std::uint8_t>(ts_data & kShiftBits);
    }
    peer.Options.SackPermitted = (ts_data & kSackBit) != 0;
  }
  return peer;
}

// `now`, set back to the latest millisecond whose low bits are `ts_data`.
util::Clock::time_point StampCarrying(util::Clock::time_point now, std::uint32_t ts_data) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
  std::chrono::milliseconds::rep stamped = (ms.count() & ~std::int64_t{kTsBits}) | ts_data;
  if (stamped > ms.count()) stamped -= kTsBits + 1;
  return util::Clock::time_point(
      std::chrono::duration_cast<util::Clock::duration>(std::chrono::milliseconds(stamped)));
}

}  // namespace

std::optional<SynCookie> MakeSynCookie(const SocketIdentifier& id, std::uint32_t client_isn,
                                       const PeerDialect& peer, util::Clock::time_point now) {
  std::uint32_t mss_index = 0;
  if (peer.Mss) {
    if (*peer.Mss < kMssTable[1]) return std::nullopt;
    while (mss_index + 1 < kMssTable.size() && kMssTable[mss_index + 1] <= *peer.Mss) ++mss_index;
  }
  std::uint32_t data = (peer.Standard ? kStandardBit : 0) | mss_index;
  std::uint32_t ts_data = 0;
  const wire::TcpOptions& said = peer.Options;
  if (peer.Standard && said.Ts) {
    data |= kTimestampBit;
    ts_data =
        (said.WindowShift ? *said.WindowShift : kNoShift) | (said.SackPermitted ? kSackBit : 0);
  }
  SynCookie cookie;
  cookie.Isn = Cookie(id, client_isn, Period(now), data, ts_data);
  cookie.Kept = Dialect(data, ts_data, said.Ts);
  cookie.Stamp = (data & kTimestampBit) ? StampCarrying(now, ts_data) : now;
  return cookie;
}

std::optional<PeerDialect> CheckSynCookie(const SocketIdentifier& id, std::uint32_t client_isn,
                                          std::uint32_t cookie,
                                          const std::optional<wire::Timestamps>& ts,
                                          util::Clock::time_point now) {
  const std::uint32_t period = Period(now);
  const std::uint32_t data = cookie & kDataBits;
  std::uint32_t ts_data = 0;
  if (data & kTimestampBit) {
    // RFC 7323 3.2: a client that sent timestamps sends them in every segment after.
    if (!ts) return std::nullopt;
    ts_data = ts->Echo & kTsBits;
  }
  if (cookie != Cookie(id, client_isn, period, data, ts_data) &&
      cookie != Cookie(id, client_isn, period - 1, data, ts_data)) {
    return std::nullopt;
  }
  return Dialect(data, ts_data, ts);
}

}  // namespace tcp
