#pragma once
// IP address, prefix and endpoint values with their text forms a.b.c.d, a.b.c.d/n and
// a.b.c.d:port. Addresses are IPv4 everywhere in the node; IPv6 text parses so that callers can
// refuse it with their own messages.

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace util {

// What text did not parse as; the error's text says why.
enum class AddrError { BadAddress, BadPrefix, BadEndpoint };

class Addr {
 public:
  Addr() = default;  // the invalid zero value
  static Addr V4(std::uint32_t host_order);
  static Addr V4Bytes(const std::uint8_t* b);
  static Addr V6Bytes(const std::array<std::uint8_t, 16>& b);
  // Parses dotted-quad IPv4 or IPv6 text.
  static Result<Addr> Parse(std::string_view text);

  // The IPv4 address of an IPv4-mapped IPv6 one (::ffff:a.b.c.d); any other address as it is.
  Addr Unmap() const;

  bool Is4() const { return kind_ == Kind::V4; }
  bool Is6() const { return kind_ == Kind::V6; }
  std::uint32_t V4Int() const { return v4_; }  // meaningful only when Is4()
  std::array<std::uint8_t, 4> As4() const;
  const std::array<std::uint8_t, 16>& As16() const { return v6_; }  // only when Is6()
  std::string String() const;

  bool operator==(const Addr& o) const = default;
  std::strong_ordering operator<=>(const Addr& o) const = default;
  std::size_t Hash() const;

 private:
  enum class Kind : std::uint8_t { Invalid, V4, V6 };
  Kind kind_ = Kind::Invalid;
  std::uint32_t v4_ = 0;
  std::array<std::uint8_t, 16> v6_{};
};

class Prefix {
 public:
  Prefix() = default;
  Prefix(Addr addr, int bits) : addr_(addr), bits_(bits) {}
  static Result<Prefix> Parse(std::string_view text);

  const Addr& Address() const { return addr_; }
  int Bits() const { return bits_; }
  Prefix Masked() const;  // host bits cleared
  bool Contains(const Addr& a) const;
  std::string String() const;

  bool operator==(const Prefix& o) const = default;
  std::size_t Hash() const;

 private:
  Addr addr_;
  int bits_ = -1;
};

class AddrPort {
 public:
  AddrPort() = default;
  AddrPort(Addr addr, std::uint16_t port) : addr_(addr), port_(port) {}
  static Result<AddrPort> Parse(std::string_view text);

  const Addr& Address() const { return addr_; }
  std::uint16_t Port() const { return port_; }
  std::string String() const;

  bool operator==(const AddrPort& o) const = default;
  std::size_t Hash() const;

 private:
  Addr addr_;
  std::uint16_t port_ = 0;
};

}  // namespace util

template <>
struct std::hash<util::Addr> {
  std::size_t operator()(const util::Addr& a) const { return a.Hash(); }
};
template <>
struct std::hash<util::Prefix> {
  std::size_t operator()(const util::Prefix& p) const { return p.Hash(); }
};
template <>
struct std::hash<util::AddrPort> {
  std::size_t operator()(const util::AddrPort& a) const { return a.Hash(); }
};
