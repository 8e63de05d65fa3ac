/*
 * Converts an IPv4 header between its big-endian bytes and the IPv4Header record, with one set of
 * field offsets for both directions. Checksum is carried as a plain number: Parse does not verify
 * it and MarshalTo does not compute it, so both are left to the caller.
 */
#include "wire/ipv4_header.hpp"

#include <algorithm>
#include <cstring>

#include "util/byteorder.hpp"

namespace wire {

const util::Error ErrHeaderTooShort(Ipv4ErrorCode::HeaderTooShort, "header too short");
const util::Error ErrExtHeaderTooShort(Ipv4ErrorCode::ExtHeaderTooShort,
                                       "extension header too short");
const util::Error ErrMissingAddress(Ipv4ErrorCode::MissingAddress, "missing address");
const util::Error ErrBufferTooSmall(Ipv4ErrorCode::BufferTooSmall, "buffer too small");

using util::LoadBE16;
using util::StoreBE16;
using util::StoreBE32;

namespace {
constexpr std::uint16_t kFragOffMask = 0x1fff;
constexpr int kFlagsShift = 13;
}  // namespace

util::Result<void> IPv4Header::Parse(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < static_cast<std::size_t>(kIpv4HeaderLen))
    return util::Unexpected(ErrHeaderTooShort);
  const std::uint8_t* b = bytes.data();
  // IHL counts words of four bytes: a first byte of 0x46 gives 6 * 4 = 24, a header with 4 bytes
  // of options. Both length checks come before the first assignment, so a refused header leaves
  // the record as it was.
  const int hdrlen = (b[kOffVersionIHL] & 0x0f) * 4;
  if (bytes.size() < static_cast<std::size_t>(hdrlen))
    return util::Unexpected(ErrExtHeaderTooShort);

  Version = b[kOffVersionIHL] >> 4;
  Len = hdrlen;
  TOS = b[kOffTOS];
  TotalLen = LoadBE16(b + kOffTotalLen);
  ID = LoadBE16(b + kOffID);
  // Three flag bits sit above a 13-bit offset: 0x2003 gives Flags 1 and FragOff 3. The offset
  // stays in its wire unit of eight bytes, so 3 means byte 24.
  const std::uint16_t flags_frag = LoadBE16(b + kOffFlagsFragOff);
  Flags = flags_frag >> kFlagsShift;
  FragOff = flags_frag & kFragOffMask;
  TTL = b[kOffTTL];
  Protocol = b[kOffProtocol];
  Checksum = LoadBE16(b + kOffChecksum);
  Src = util::Addr::V4Bytes(b + kOffSrc);
  Dst = util::Addr::V4Bytes(b + kOffDst);
  if (hdrlen > kIpv4HeaderLen) {
    Options.assign(b + kOffOptions, b + hdrlen);
  }
  return {};
}

util::Result<void> IPv4Header::MarshalTo(std::span<std::uint8_t> out) const {
  if (Len < kIpv4HeaderLen) return util::Unexpected(ErrHeaderTooShort);
  const std::size_t n = WireLen();
  if (out.size() < n) return util::Unexpected(ErrBufferTooSmall);
  std::uint8_t* b = out.data();
  std::memset(b, 0, kIpv4HeaderLen);
  // The version is written as 4 whatever Version holds, and IHL comes from the options rather than
  // from Len: 8 option bytes give n = 28 and a first byte of 0x47. Options must therefore be a
  // multiple of four bytes, at most 40.
  b[kOffVersionIHL] = static_cast<std::uint8_t>(0x40 | ((n / 4) & 0x0f));
  b[kOffTOS] = static_cast<std::uint8_t>(TOS);
  StoreBE16(b + kOffTotalLen, static_cast<std::uint16_t>(TotalLen));
  StoreBE16(b + kOffID, static_cast<std::uint16_t>(ID));
  StoreBE16(b + kOffFlagsFragOff,
            static_cast<std::uint16_t>((static_cast<unsigned>(Flags) << kFlagsShift) |
                                       (static_cast<unsigned>(FragOff) & kFragOffMask)));
  b[kOffTTL] = static_cast<std::uint8_t>(TTL);
  b[kOffProtocol] = static_cast<std::uint8_t>(Protocol);
  StoreBE16(b + kOffChecksum, static_cast<std::uint16_t>(Checksum));
  if (Src.Is4()) StoreBE32(b + kOffSrc, Src.V4Int());
  if (!Dst.Is4()) return util::Unexpected(ErrMissingAddress);
  StoreBE32(b + kOffDst, Dst.V4Int());
  std::copy(Options.begin(), Options.end(), b + kOffOptions);
  return {};
}

}  // namespace wire
