/*
 * Converts between TcpOptions and the option bytes of a TCP header. ParseOptions has ForEachOption
 * walk the list and keeps the kinds it knows when their length fits. EncodeOptions writes through
 * Writer in a fixed order, SACK blocks last because they take the room the others leave.
 */
#include "wire/tcp_options.hpp"

#include <algorithm>

#include "util/byteorder.hpp"

namespace wire {

namespace {

constexpr std::size_t kMssLen = 4;
constexpr std::size_t kWindowScaleLen = 3;
constexpr std::size_t kSackPermittedLen = 2;
constexpr std::size_t kTimestampsLen = 10;
constexpr std::size_t kSackBlockLen = 8;

// Appends at out_.Len and advances it. The writes do not consult Room(), so the caller must keep
// the total within kMaxOptionBytes.
class Writer {
 public:
  explicit Writer(OptionBytes& out) : out_(out) {}
  std::size_t Room() const { return kMaxOptionBytes - out_.Len; }
  void Byte(std::uint8_t b) { out_.Bytes[out_.Len++] = b; }
  void Be16(std::uint16_t v) {
    util::StoreBE16(out_.Bytes.data() + out_.Len, v);
    out_.Len += 2;
  }
  void Be32(std::uint32_t v) {
    util::StoreBE32(out_.Bytes.data() + out_.Len, v);
    out_.Len += 4;
  }
  // NOPs up to the next multiple of four.
  void Align() {
    while (out_.Len % 4 != 0) Byte(kOptionNop);
  }

 private:
  OptionBytes& out_;
};

}  // namespace

TcpOptions ParseOptions(std::span<const std::uint8_t> b) {
  TcpOptions o;
  ForEachOption(b, [&o](std::uint8_t kind, std::span<const std::uint8_t> value) {
    const std::uint8_t* v = value.data();
    // The span leaves out the kind and length bytes; adding 2 gives back the wire length the
    // constants use.
    const std::size_t len = value.size() + 2;
    switch (kind) {
      case 2:
        if (len == kMssLen) o.Mss = util::LoadBE16(v);
        break;
      case kOptionWindowScale:
        if (len == kWindowScaleLen) o.WindowShift = std::min(v[0], kMaxWindowShift);
        break;
      case kOptionSackPermitted:
        if (len == kSackPermittedLen) o.SackPermitted = true;
        break;
      case kOptionTimestamps:
        if (len == kTimestampsLen) o.Ts = Timestamps{util::LoadBE32(v), util::LoadBE32(v + 4)};
        break;
      case kOptionSack:
        // An empty value passes this test but adds no block; AddSack drops blocks beyond
        // kMaxSackBlocks.
        if ((len - 2) % kSackBlockLen == 0) {
          for (std::size_t k = 0; k + kSackBlockLen <= len - 2; k += kSackBlockLen) {
            o.AddSack({util::LoadBE32(v + k), util::LoadBE32(v + k + 4)});
          }
        }
        break;
      default:
        break;
    }
  });
  return o;
}

OptionBytes EncodeOptions(const TcpOptions& o) {
  OptionBytes out;
  Writer w(out);
  if (o.Mss) {
    w.Byte(2);
    w.Byte(kMssLen);
    w.Be16(*o.Mss);
  }
  if (o.SackPermitted) {
    w.Byte(kOptionNop);
    w.Byte(kOptionNop);
    w.Byte(kOptionSackPermitted);
    w.Byte(kSackPermittedLen);
  }
  if (o.Ts) {
    w.Byte(kOptionNop);
    w.Byte(kOptionNop);
    w.Byte(kOptionTimestamps);
    w.Byte(kTimestampsLen);
    w.Be32(o.Ts->Value);
    w.Be32(o.Ts->Echo);
  }
  if (o.WindowShift) {
    w.Byte(kOptionNop);
    w.Byte(kOptionWindowScale);
    w.Byte(kWindowScaleLen);
    w.Byte(*o.WindowShift);
  }
  // Four of the free bytes go to two NOPs, kind and length. After timestamps alone 28 are free, so
  // (28 - 4) / 8 = 3 blocks fit; with every other option set 16 are free and one fits. Testing
  // first keeps the unsigned subtraction from wrapping.
  const std::size_t fit = w.Room() < 2 + 2 + kSackBlockLen ? 0 : (w.Room() - 4) / kSackBlockLen;
  const std::size_t blocks = std::min(o.SackCount, fit);
  if (blocks > 0) {
    w.Byte(kOptionNop);
    w.Byte(kOptionNop);
    w.Byte(kOptionSack);
    w.Byte(static_cast<std::uint8_t>(2 + blocks * kSackBlockLen));
    for (std::size_t k = 0; k < blocks; ++k) {
      w.Be32(o.Sack[k].Left);
      w.Be32(o.Sack[k].Right);
    }
  }
  w.Align();
  return out;
}

}  // namespace wire
