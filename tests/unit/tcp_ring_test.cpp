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
  EXPECT_EQ(ring.Len(), 65535u);
  const auto data = Seq(10, 1);
  ring.Put(data, 65530);
  EXPECT_EQ(ToVec(ring.Get(65530, 5).Bytes()), Seq(5, 1));
  EXPECT_EQ(ToVec(ring.Get(65535, 5).Bytes()), Seq(5, 6));
  auto joined = ring.Get(65530, 10);
  EXPECT_FALSE(joined.IsView());
  EXPECT_EQ(ToVec(joined.Bytes()), data);
  std::vector<std::uint8_t> out(10);
  ring.CopyOut(65530, out);
  EXPECT_EQ(out, data);
  // Reads at any offset into the run see the same bytes.
  EXPECT_EQ(ToVec(ring.Get(65533, 4).Bytes()), Seq(4, 4));
}

TEST(CircularBuffer, ContiguousAcrossTheSequenceWrap) {
  CircularBuffer ring(65535);
  // 0xFFFFFFFF and 0 are consecutive sequence numbers and must not share a position.
  const auto data = Seq(10, 100);
  ring.Put(data, 0xFFFFFFFBu);
  EXPECT_EQ(ToVec(ring.Get(0xFFFFFFFBu, 10).Bytes()), data);
  EXPECT_EQ(ToVec(ring.Get(0xFFFFFFFFu, 2).Bytes()), Seq(2, 104));
  EXPECT_EQ(ToVec(ring.Get(0, 5).Bytes()), Seq(5, 105));
  // A full window's worth written across the wrap reads back intact.
  std::vector<std::uint8_t> all(65535);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i % 251);
  ring.Put(all, 0xFFFF0000u);
  EXPECT_EQ(ToVec(ring.Get(0xFFFF0000u, 65535).Bytes()), all);
  std::vector<std::uint8_t> tail(100);
  ring.CopyOut(0xFFFF0000u + 65435u, tail);
  EXPECT_EQ(tail, std::vector<std::uint8_t>(all.end() - 100, all.end()));
}

TEST(CircularBuffer, NonWrappingGetIsAViewOfTheRing) {
  CircularBuffer ring(65535);
  ring.Put(Seq(10, 0), 20);
  auto a = ring.Get(20, 10);
  auto b = ring.Get(20, 10);
  EXPECT_TRUE(a.IsView());
  EXPECT_EQ(a.Bytes().data(), b.Bytes().data());
  EXPECT_EQ(ToVec(a.Bytes()), Seq(10, 0));
  // Ending exactly at the last position does not wrap.
  EXPECT_TRUE(ring.Get(65526, 10).IsView());
  EXPECT_FALSE(ring.Get(65527, 10).IsView());
}

TEST(CircularBuffer, EmptyGetAndFullRing) {
  CircularBuffer ring(65535);
  EXPECT_EQ(ring.Get(12345, 0).size(), 0u);
  std::vector<std::uint8_t> all(65535);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i % 251);
  ring.Put(all, 4000000000u);
  EXPECT_EQ(ToVec(ring.Get(4000000000u, 65535).Bytes()), all);
}
