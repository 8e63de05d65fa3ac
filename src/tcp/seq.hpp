#pragma once
// A TCP sequence number. The numbers wrap at 2^32, so they are compared by the signed distance
// between them (serial-number arithmetic, RFC 1982): a is before b when the distance from b to a
// is negative. Everything here compiles to the plain 32-bit arithmetic.

#include <cstdint>

namespace tcp {

class Seq {
 public:
  constexpr Seq() = default;
  constexpr explicit Seq(std::uint32_t raw) : raw_(raw) {}

  // The number as the header carries it.
  constexpr std::uint32_t Raw() const { return raw_; }

  constexpr Seq& operator+=(std::uint32_t n) {
    raw_ += n;
    return *this;
  }
  friend constexpr Seq operator+(Seq s, std::uint32_t n) { return Seq(s.raw_ + n); }
  friend constexpr Seq operator-(Seq s, std::uint32_t n) { return Seq(s.raw_ - n); }
  // How far a lies past b, modulo 2^32: the bytes from b up to a when b is not after a.
  friend constexpr std::uint32_t operator-(Seq a, Seq b) { return a.raw_ - b.raw_; }

  friend constexpr bool operator==(Seq a, Seq b) = default;
  friend constexpr bool operator<(Seq a, Seq b) {
    return static_cast<std::int32_t>(a.raw_ - b.raw_) < 0;
  }
  friend constexpr bool operator<=(Seq a, Seq b) {
    return static_cast<std::int32_t>(a.raw_ - b.raw_) <= 0;
  }
  friend constexpr bool operator>(Seq a, Seq b) { return b < a; }
  friend constexpr bool operator>=(Seq a, Seq b) { return b <= a; }

 private:
  std::uint32_t raw_ = 0;
};

// The later of two numbers.
constexpr Seq SeqMax(Seq a, Seq b) {
  return a < b ? b : a;
}

}  // namespace tcp
