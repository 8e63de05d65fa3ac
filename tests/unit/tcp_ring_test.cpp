#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "tcp/ring.hpp"

using tcp::CircularBuffer;
using S = tcp::Seq;

namespace {
std::vector<std::uint8_t> Bytes(std::size_t n, std::uint8_t first) {
  std::vector<std::uint8_t> v(n);
  std::iota(v.begin(), v.end(), first);
  return v;
}
// The n bytes of the ring at s.
std::vector<std::uint8_t> At(const CircularBuffer& ring, std::uint32_t s, std::size_t n) {
  std::vector<std::uint8_t> v(n);
  ring.CopyOut(S(s), v);
  return v;
}
}  // namespace

TEST(CircularBuffer, PutAndGetAcrossTheEnd) {
  CircularBuffer ring(65535);
  EXPECT_EQ(ring.Len(), 65535u);
  const auto data = Bytes(10, 1);
  ring.Put(data, S(65530), S(65530));
  EXPECT_EQ(At(ring, 65530, 5), Bytes(5, 1));
  EXPECT_EQ(At(ring, 65535, 5), Bytes(5, 6));
  EXPECT_EQ(At(ring, 65530, 10), data);
  // Reads at any offset into the run see the same bytes.
  EXPECT_EQ(At(ring, 65533, 4), Bytes(4, 4));
}

TEST(CircularBuffer, ContiguousAcrossTheSequenceWrap) {
  CircularBuffer ring(65535);
  // 0xFFFFFFFF and 0 are consecutive sequence numbers and must not share a position.
  const auto data = Bytes(10, 100);
  ring.Put(data, S(0xFFFFFFFBu), S(0xFFFFFFFBu));
  EXPECT_EQ(At(ring, 0xFFFFFFFBu, 10), data);
  EXPECT_EQ(At(ring, 0xFFFFFFFFu, 2), Bytes(2, 104));
  EXPECT_EQ(At(ring, 0, 5), Bytes(5, 105));
  // A full window's worth written across the wrap reads back intact.
  std::vector<std::uint8_t> all(65535);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i % 251);
  ring.Put(all, S(0xFFFF0000u), S(0xFFFF0000u));
  EXPECT_EQ(At(ring, 0xFFFF0000u, 65535), all);
  std::vector<std::uint8_t> tail(100);
  ring.CopyOut(S(0xFFFF0000u + 65435u), tail);
  EXPECT_EQ(tail, std::vector<std::uint8_t>(all.end() - 100, all.end()));
}

TEST(CircularBuffer, EmptyCopyAndFullRing) {
  CircularBuffer ring(65535);
  EXPECT_EQ(At(ring, 12345, 0).size(), 0u);
  std::vector<std::uint8_t> all(65535);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i % 251);
  ring.Put(all, S(4000000000u), S(4000000000u));
  EXPECT_EQ(At(ring, 4000000000u, 65535), all);
}

TEST(CircularBuffer, StorageIsTakenByThePutAndGivenBackByRelease) {
  CircularBuffer ring(65535);
  EXPECT_FALSE(ring.Allocated());
  ring.Put(Bytes(4, 1), S(70000), S(70000));
  EXPECT_TRUE(ring.Allocated());
  ring.Release();
  EXPECT_FALSE(ring.Allocated());
  // Positions do not depend on when the storage was taken.
  ring.Put(Bytes(10, 20), S(65530), S(65530));
  EXPECT_EQ(At(ring, 65530, 10), Bytes(10, 20));
  // Storage grown for bulk data stays while the ring lives, and keeps its bytes' positions.
  ring.Put(Bytes(8000, 7), S(65540), S(65530));
  EXPECT_EQ(ring.StorageSize(), 65536u);
  ring.Release();
  EXPECT_EQ(ring.StorageSize(), 65536u);
  EXPECT_EQ(At(ring, 65530, 10), Bytes(10, 20));
  EXPECT_EQ(At(ring, 65540, 8000), Bytes(8000, 7));
}

TEST(CircularBuffer, StorageGrowsOnceWithTheKeptBytesAndKeepsThemInPlace) {
  CircularBuffer ring(65535);
  // The kept range starts just before the sequence wrap and crosses the end of each storage.
  const std::uint32_t first = 0xFFFFFF00u;
  std::vector<std::uint8_t> stream(65535);
  for (std::size_t i = 0; i < stream.size(); ++i) stream[i] = static_cast<std::uint8_t>(i % 253);
  const auto part = [&](std::uint32_t from, std::uint32_t n) {
    return std::span<const std::uint8_t>(stream).subspan(from, n);
  };
  ring.Put(part(0, 100), S(first), S(first));
  EXPECT_EQ(ring.StorageSize(), CircularBuffer::kInitialStorage);
  struct Step {
    std::uint32_t at, n, storage;
  };
  // Past the first storage it grows once, straight to the full size.
  for (const Step& k : {Step{100, 3996, 4096}, Step{4096, 1, 65536}, Step{4097, 20000, 65536},
                        Step{24097, 41438, 65536}}) {
    ring.Put(part(k.at, k.n), S(first + k.at), S(first));
    EXPECT_EQ(ring.StorageSize(), k.storage) << "after byte " << k.at + k.n;
    ASSERT_EQ(At(ring, first, k.at + k.n),
              std::vector<std::uint8_t>(stream.begin(), stream.begin() + k.at + k.n));
  }
  // Bytes no longer kept make room: a small ring serves a long stream.
  CircularBuffer small(65535);
  for (std::uint32_t s = first; s != first + 40000; s += 1000) {
    small.Put(part(s - first, 1000), S(s), S(s));
    EXPECT_EQ(At(small, s, 1000), std::vector<std::uint8_t>(part(s - first, 1000).begin(),
                                                            part(s - first, 1000).end()));
  }
  EXPECT_EQ(small.StorageSize(), CircularBuffer::kInitialStorage);
}
