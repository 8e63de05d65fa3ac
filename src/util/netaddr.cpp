/*
 * Parses, prints, masks and hashes IP addresses, prefixes and address-port pairs. The parsers for
 * prefixes and pairs split off the number at the end, check it with ParseDecimal and leave the
 * rest to Addr::Parse; a failure comes back as an error that quotes the text. An IPv4 address is
 * held as a host-order integer and an IPv6 one as 16 bytes in network order, so each family has
 * its own masking. The families are not mixed: an IPv4-mapped IPv6 address counts as IPv6 until
 * Unmap.
 */
#include "util/netaddr.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace util {

namespace {

std::size_t Mix(std::size_t h, std::size_t v) {
  // The shifted h makes the order of the mixed values count, so the same bytes in another order
  // give another chain.
  return h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

bool ParseDecimal(std::string_view s, int max, int* out) {
  // At most five digits, enough for 65535, so the value is at most 99999 and cannot overflow the
  // int.
  if (s.empty() || s.size() > 5) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  // "0" passes but "08" does not, so a number has just one spelling. On refusal *out is left
  // alone.
  if (s.size() > 1 && s[0] == '0') return false;
  int v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  if (v > max) return false;
  *out = v;
  return true;
}

}  // namespace

Addr Addr::V4(std::uint32_t host_order) {
  Addr a;
  a.kind_ = Kind::V4;
  a.v4_ = host_order;
  return a;
}

Addr Addr::V4Bytes(const std::uint8_t* b) {
  return V4((std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
            std::uint32_t{b[3]});
}

Addr Addr::V6Bytes(const std::array<std::uint8_t, 16>& b) {
  Addr a;
  a.kind_ = Kind::V6;
  a.v6_ = b;
  return a;
}

Result<Addr> Addr::Parse(std::string_view text) {
  const std::string s(text);
  if (s.find(':') == std::string::npos) {
    // Dotted quad: exactly four decimal fields 0..255, no leading zeros.
    std::uint8_t b[4];
    std::size_t pos = 0;
    bool ok = true;
    for (int i = 0; i < 4 && ok; ++i) {
      const std::size_t dot = s.find('.', pos);
      const std::size_t end = (i == 3) ? s.size() : dot;
      // The first three fields must end at a dot and the last must not contain one: "1.2.3" fails
      // at its third field, "1.2.3.4.5" at its fourth.
      if (end == std::string::npos || (i == 3 && dot != std::string::npos)) {
        ok = false;
        break;
      }
      int v = 0;
      ok = ParseDecimal(std::string_view(s).substr(pos, end - pos), 255, &v);
      b[i] = static_cast<std::uint8_t>(v);
      pos = end + 1;
    }
    if (ok) return V4Bytes(b);
  } else {
    std::array<std::uint8_t, 16> b{};
    // Text with a zone, such as "fe80::1%eth0", is refused because the address has no place to
    // keep it.
    if (s.find('%') == std::string::npos && inet_pton(AF_INET6, s.c_str(), b.data()) == 1) {
      return V6Bytes(b);
    }
  }
  return Unexpected(Error(AddrError::BadAddress, "ParseAddr(\"" + s + "\"): unable to parse IP"));
}

Addr Addr::Unmap() const {
  if (!Is6()) return *this;
  bool mapped = v6_[10] == 0xFF && v6_[11] == 0xFF;
  for (int i = 0; i < 10 && mapped; ++i) mapped = v6_[i] == 0;
  return mapped ? V4Bytes(v6_.data() + 12) : *this;
}

std::array<std::uint8_t, 4> Addr::As4() const {
  return {static_cast<std::uint8_t>(v4_ >> 24), static_cast<std::uint8_t>(v4_ >> 16),
          static_cast<std::uint8_t>(v4_ >> 8), static_cast<std::uint8_t>(v4_)};
}

std::string Addr::String() const {
  switch (kind_) {
    case Kind::V4: {
      const auto b = As4();
      return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
             std::to_string(b[3]);
    }
    case Kind::V6: {
      char buf[INET6_ADDRSTRLEN];
      inet_ntop(AF_INET6, v6_.data(), buf, sizeof buf);
      return buf;
    }
    case Kind::Invalid:
      break;
  }
  return "invalid IP";
}

std::size_t Addr::Hash() const {
  std::size_t h = static_cast<std::size_t>(kind_);
  if (kind_ == Kind::V4) return Mix(h, v4_);
  for (std::uint8_t b : v6_) h = Mix(h, b);
  return h;
}

Result<Prefix> Prefix::Parse(std::string_view text) {
  const std::string s(text);
  const auto refuse = [&s](const std::string& why) {
    return Unexpected(Error(AddrError::BadPrefix, "netip.ParsePrefix(\"" + s + "\"): " + why));
  };
  const std::size_t slash = s.rfind('/');
  if (slash == std::string::npos) return refuse("no '/'");
  const Result<Addr> addr = Addr::Parse(std::string_view(s).substr(0, slash));
  if (!addr) return refuse(addr.error().Text());
  int bits = 0;
  const int max = addr->Is4() ? 32 : 128;
  if (!ParseDecimal(std::string_view(s).substr(slash + 1), max, &bits)) {
    return refuse("bad bits after slash: \"" + s.substr(slash + 1) + "\"");
  }
  return Prefix(*addr, bits);
}

Prefix Prefix::Masked() const {
  if (addr_.Is4()) {
    // Zero bits need their own case, since shifting a 32-bit value by 32 is undefined. For /24 the
    // shift is 8 and the mask 0xffffff00.
    const std::uint32_t mask = bits_ == 0 ? 0 : ~std::uint32_t{0} << (32 - bits_);
    return Prefix(Addr::V4(addr_.V4Int() & mask), bits_);
  }
  if (addr_.Is6()) {
    std::array<std::uint8_t, 16> b = addr_.As16();
    for (int i = 0; i < 16; ++i) {
      // The bits of byte i that belong to the prefix, held to 0..8. For /20, bytes 0 and 1 keep 8,
      // byte 2 keeps 20 - 16 = 4 (mask 0xf0), and the rest become 0.
      const int keep = std::max(0, std::min(8, bits_ - i * 8));
      b[i] &= static_cast<std::uint8_t>(keep == 0 ? 0 : 0xff << (8 - keep));
    }
    return Prefix(Addr::V6Bytes(b), bits_);
  }
  return *this;
}

// Addresses of different families never match, so a mapped address must go through Unmap before it
// is tested against an IPv4 prefix.
bool Prefix::Contains(const Addr& a) const {
  if (!addr_.Is4() || !a.Is4()) {
    if (!addr_.Is6() || !a.Is6()) return false;
    return Prefix(a, bits_).Masked().Address() == Masked().Address();
  }
  const std::uint32_t mask = bits_ == 0 ? 0 : ~std::uint32_t{0} << (32 - bits_);
  return (a.V4Int() & mask) == (addr_.V4Int() & mask);
}

std::string Prefix::String() const {
  return addr_.String() + "/" + std::to_string(bits_);
}

std::size_t Prefix::Hash() const {
  // The address goes in unmasked; mask first where prefixes differing only in host bits should
  // share a key.
  return Mix(addr_.Hash(), static_cast<std::size_t>(bits_));
}

Result<AddrPort> AddrPort::Parse(std::string_view text) {
  const std::string s(text);
  const auto refuse = [](std::string why) {
    return Unexpected(Error(AddrError::BadEndpoint, std::move(why)));
  };
  // The last colon is the one before the port, since an IPv6 host has colons of its own:
  // "[::1]:80" gives host ::1 and port 80.
  const std::size_t colon = s.rfind(':');
  if (colon == std::string::npos) return refuse("invalid ip:port \"" + s + "\", not an ip:port");
  std::string host = s.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  int port = 0;
  // Checked before the address, so text wrong in both is reported for its port. Port 0 is
  // accepted.
  if (!ParseDecimal(std::string_view(s).substr(colon + 1), 65535, &port)) {
    return refuse("invalid port \"" + s.substr(colon + 1) + "\" parsing \"" + s + "\"");
  }
  const Result<Addr> addr = Addr::Parse(host);
  if (!addr) return refuse(addr.error().Text());
  return AddrPort(*addr, static_cast<std::uint16_t>(port));
}

std::string AddrPort::String() const {
  // The brackets keep the address's colons apart from the port's; Parse takes them off again.
  if (addr_.Is6()) return "[" + addr_.String() + "]:" + std::to_string(port_);
  return addr_.String() + ":" + std::to_string(port_);
}

std::size_t AddrPort::Hash() const {
  return Mix(addr_.Hash(), port_);
}

}  // namespace util
