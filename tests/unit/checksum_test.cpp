#include "wire/checksum.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

TEST(Checksum, SumsOfKnownBuffers) {
  struct Case {
    const char* what;
    Bytes bytes;
    std::uint16_t sum;
  };
  const Case cases[] = {
      {"RFC 1071 example", {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7}, 0xddf2},
      {"empty", {}, 0x0000},
      {"odd last byte is a high byte", {0x12}, 0x1200},
      {"carry folds back in", {0xff, 0xff, 0x00, 0x02}, 0x0002},
      {"odd length past the 8-byte steps", {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0x60}, 0x600f},
      {"all ones stays all ones", Bytes(64, 0xff), 0xffff},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wire::OnesComplementSum(c.bytes), c.sum) << c.what;
    EXPECT_EQ(wire::ComputeChecksum(c.bytes), static_cast<std::uint16_t>(~c.sum)) << c.what;
  }
}

TEST(Checksum, PiecesSumLikeOneBufferAndStoredChecksumSumsToAllOnes) {
  Bytes data(301);
  std::iota(data.begin(), data.end(), std::uint8_t{7});
  for (std::size_t cut : {0u, 2u, 8u, 12u, 300u}) {
    const std::span<const std::uint8_t> all(data);
    const std::uint64_t acc =
        wire::AccumulateChecksum(all.subspan(cut), wire::AccumulateChecksum(all.first(cut)));
    EXPECT_EQ(wire::FoldChecksum(acc), wire::OnesComplementSum(data)) << "cut at " << cut;
  }
  // Stored in a zeroed field, the computed value makes the whole buffer sum to 0xffff.
  data[10] = data[11] = 0;
  const std::uint16_t c = wire::ComputeChecksum(data);
  data[10] = static_cast<std::uint8_t>(c >> 8);
  data[11] = static_cast<std::uint8_t>(c);
  EXPECT_EQ(wire::OnesComplementSum(data), 0xffff);
}
