/*
 * Writes a small capture file and checks it byte by byte. Two packets are recorded and flushed,
 * then the file is read back while the writer is still open, so the test sees what another program
 * could read at that moment. A second test covers a path that cannot be created.
 */
#include "common/pcap_writer.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

namespace {

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::uint32_t U32(const Bytes& b, std::size_t at) {
  std::uint32_t v;
  // Copies the bytes because the offset need not be aligned for a 32-bit read.
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

std::string TempPath() {
  // The process id keeps test processes running at the same time off each other's file.
  return testing::TempDir() + "pcap_writer_test_" + std::to_string(getpid()) + ".pcap";
}

}  // namespace

TEST(PcapWriter, HeaderAndRecordsReadableAfterEachFlush) {
  const std::string path = TempPath();
  std::string err;
  auto w = linktools::PcapWriter::Open(path, &err);
  ASSERT_TRUE(w) << err;
  const Bytes first{0x45, 1, 2, 3}, second(1500, 0xab);
  w->Record(first, timespec{1700000000, 123456789});
  w->Record(second, timespec{1700000001, 999});
  ASSERT_TRUE(w->Flush());

  const Bytes f = ReadFile(path);  // read while the writer is still open
  // A 24-byte file header, then 16 bytes before each packet: 24 + 16 + 4 + 16 + 1500 = 1560.
  ASSERT_EQ(f.size(), 24u + 16 + first.size() + 16 + second.size());
  EXPECT_EQ(U32(f, 0), 0xa1b2c3d4u);
  EXPECT_EQ(f[4] | f[5] << 8, 2);  // version 2.4, host order (little-endian here)
  EXPECT_EQ(f[6] | f[7] << 8, 4);
  EXPECT_EQ(U32(f, 16), 65535u);
  EXPECT_EQ(U32(f, 20), 101u);  // raw IPv4
  struct Want {
    std::uint32_t sec, usec;
    const Bytes& data;
  };
  std::size_t at = 24;
  for (const Want& r : {Want{1700000000, 123456, first}, Want{1700000001, 0, second}}) {
    EXPECT_EQ(U32(f, at), r.sec);
    // Nanoseconds are cut to microseconds: 123456789 gives 123456 and 999 gives 0.
    EXPECT_EQ(U32(f, at + 4), r.usec);
    EXPECT_EQ(U32(f, at + 8), r.data.size());
    // Captured and original length agree, as packets are stored whole.
    EXPECT_EQ(U32(f, at + 12), r.data.size());
    EXPECT_EQ(Bytes(f.begin() + at + 16, f.begin() + at + 16 + r.data.size()), r.data);
    at += 16 + r.data.size();
  }
  w.reset();
  // Closing adds nothing, so Flush had already written everything.
  EXPECT_EQ(ReadFile(path).size(), f.size());
  unlink(path.c_str());
}

TEST(PcapWriter, UnwritablePathIsReported) {
  std::string err;
  EXPECT_FALSE(linktools::PcapWriter::Open("/nonexistent-dir/x.pcap", &err));
  EXPECT_NE(err.find("cannot create /nonexistent-dir/x.pcap"), std::string::npos) << err;
}
