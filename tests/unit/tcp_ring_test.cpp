#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "tcp/socket/ring.hpp"

using tcp::socket::CircularBuffer;

namespace {
std::vector<std::uint8_t> Seq(std::size_t n, std::uint8_t first) {
  std::vector<std::uint8_t> v(n);
  std::iota(v.begin(), v.end(), first);
  return v;
}
std::vector<std::uint8_t> ToVec(std::span<const std::uint8_t> s) {
  return {s.begin(), s.end()};
}
}  // namespace

TEST(CircularBuffer, PutAndGetAcrossTheEnd) {
  CircularBuffer ring(65535);
  const auto data = Seq(10, 1);
  ring.Put(data, 65530);
  // Positions 65530..65534 and 0..4.
  EXPECT_EQ(ToVec(ring.Get(65530, 5).Bytes()), Seq(5, 1));
  EXPECT_EQ(ToVec(ring.Get(0, 5).Bytes()), Seq(5, 6));
  auto joined = ring.Get(65530, 10);
  EXPECT_FALSE(joined.IsView());
  EXPECT_EQ(ToVec(joined.Bytes()), data);
  std::vector<std::uint8_t> out(10);
  ring.CopyOut(65530, out);
  EXPECT_EQ(out, data);
  // Sequence numbers are reduced modulo the ring size: 65535 + 65530 is position 65530 again.
  EXPECT_EQ(ToVec(ring.Get(65535u + 65530u, 10).Bytes()), data);
}

TEST(CircularBuffer, SequenceEqualToSizeIsPositionZero) {
  CircularBuffer ring(65535);
  ring.Put(Seq(5, 40), 65535);
  auto s = ring.Get(0, 5);
  EXPECT_TRUE(s.IsView());
  EXPECT_EQ(ToVec(s.Bytes()), Seq(5, 40));
}

TEST(CircularBuffer, NonWrappingGetIsAViewOfTheRing) {
  CircularBuffer ring(100);
  ring.Put(Seq(10, 0), 20);
  auto a = ring.Get(20, 10);
  auto b = ring.Get(20, 10);
  EXPECT_TRUE(a.IsView());
  EXPECT_EQ(a.Bytes().data(), b.Bytes().data());
  // Ending exactly at the last position does not wrap.
  EXPECT_TRUE(ring.Get(90, 10).IsView());
  EXPECT_FALSE(ring.Get(91, 10).IsView());
}

TEST(CircularBuffer, EmptyGetAndFullRing) {
  CircularBuffer ring(65535);
  EXPECT_EQ(ring.Get(12345, 0).size(), 0u);
  std::vector<std::uint8_t> all(65535);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i % 251);
  ring.Put(all, 4000000000u);
  EXPECT_EQ(ToVec(ring.Get(4000000000u, 65535).Bytes()), all);
}
