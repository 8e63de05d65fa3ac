// Two connections joined by an in-memory network task: whole streams in both directions, with
// sequence numbers that start just below 2^32, with and without lost segments.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "tcp_test_util.hpp"

using namespace tcptest;
using namespace tcp::socket;

namespace {

// Delivers every emitted segment to the connection owning its destination address, one at a
// time on its own task, as the IP layer's input task would.
class Network {
 public:
  Network() = default;
  // Closing the queue ends the loop on the network task, which must happen before the join. The
  // joinable check covers a Network that was never started.
  ~Network() {
    queue_->Close();
    if (pump_.joinable()) pump_.join();
  }

  // The callback shares ownership of the queue and does not refer to the Network, so a connection
  // may keep it for any length of time. TrySend keeps the emitting task from blocking on the
  // network.
  EmitFn Emit() const {
    auto q = queue_;
    return [q](packet::SendPacketRequest r) { q->TrySend(std::move(r)); };
  }

  // drop(segment) is called on the network task; true loses the segment.
  void Start(std::shared_ptr<VTCPConn> a, std::shared_ptr<VTCPConn> b,
             std::function<bool(const packet::TcpPacket&)> drop) {
    pump_ = std::thread([this, a, b, drop] {
      while (auto r = queue_->Recv()) {
        // The payload moves into shared storage that is handed to the decoder along with the
        // bytes, so the segment can keep its data alive after this loop turn.
        auto bytes = std::make_shared<std::vector<std::uint8_t>>(std::move(r->Payload));
        auto seg = packet::UnmarshalTcpPacket(*bytes, bytes);
        // A fatal assertion returns only from this lambda: delivery stops, and the streams then
        // fail by their own timeouts.
        ASSERT_TRUE(seg);
        EXPECT_TRUE(packet::VerifyTCPChecksum(seg->Header,
                                              packet::IntToBytes(r->OverwriteSrcAddress.V4Int()),
                                              packet::IntToBytes(r->Dest.V4Int()), seg->Payload));
        // The loss is decided after the checksum check, so dropped segments are verified too.
        if (drop && drop(*seg)) continue;
        VTCPConn& to = r->Dest.V4Int() == a->LocalIPAddress ? *a : *b;
        HandlePacket(to, *seg);
      }
    });
  }

 private:
  std::shared_ptr<util::Chan<packet::SendPacketRequest>> queue_ =
      std::make_shared<util::Chan<packet::SendPacketRequest>>(100000);
  std::thread pump_;
};

// The i >> 8 term keeps the pattern from repeating every 256 bytes: with salt 1, byte 0 is 1 and
// byte 256 is 2. The salt differs per direction, so data delivered to the wrong end is noticed.
std::uint8_t StreamByte(std::size_t i, std::uint8_t salt) {
  return static_cast<std::uint8_t>((i * 13 + (i >> 8) + salt) & 0xFF);
}

void WriteStream(VTCPConn& c, std::size_t total, std::uint8_t salt) {
  std::vector<std::uint8_t> chunk(1024);
  for (std::size_t off = 0; off < total; off += chunk.size()) {
    // The last chunk may be short: 300000 bytes are 292 chunks of 1024 and one of 992.
    const std::size_t n = std::min(chunk.size(), total - off);
    for (std::size_t i = 0; i < n; ++i) chunk[i] = StreamByte(off + i, salt);
    ASSERT_TRUE(Write(c, std::span(chunk).first(n))) << "write at " << off;
  }
}

void ReadStream(VTCPConn& c, std::size_t total, std::uint8_t salt) {
  std::vector<std::uint8_t> buf(4096);
  std::size_t got = 0;
  while (got < total) {
    // A read may return less than the buffer holds, and 0 only after its timeout, hence the
    // running offset.
    const std::size_t n = Read(c, buf);
    ASSERT_GT(n, 0u) << "stalled after " << got << " bytes";
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_EQ(buf[i], StreamByte(got + i, salt)) << "byte " << got + i;
    }
    got += n;
  }
}

struct StreamCase {
  const char* name;
  bool tahoe;
  std::vector<int> lost;  // ordinal numbers of data segments (first transmissions and resends)
};

}  // namespace

TEST(TcpStream, BothDirectionsAcrossTheSequenceWrap) {
  const StreamCase cases[] = {
      {"lossless", false, {}},
      {"lossy", false, {5, 40, 41, 120, 200}},
      {"lossy with tahoe", true, {5, 40, 41, 120, 200}},
  };
  for (const StreamCase& k : cases) {
    SCOPED_TRACE(k.name);
    // The first data byte is numbered kIsnA + 1, so A's numbers wrap after 5000 bytes and B's,
    // likewise, after 3000.
    constexpr std::uint32_t kIsnA = 0xFFFFFFFFu - 5000;
    constexpr std::uint32_t kIsnB = 0xFFFFFFFFu - 3000;
    constexpr std::size_t kAtoB = 300000;
    constexpr std::size_t kBtoA = 100000;
    Network net;
    auto a = MakeEstablished(kIsnA, kIsnB, net.Emit(), kLocalIP, kRemoteIP, 1024, 80);
    auto b = MakeEstablished(kIsnB, kIsnA, net.Emit(), kRemoteIP, kLocalIP, 80, 1024);
    if (k.tahoe) {
      a->SetCCAlgo("tahoe");
      b->SetCCAlgo("tahoe");
    }
    // One count for both directions, so which stream loses segment 40 depends on timing. Only the
    // network task changes it, so it needs no lock.
    int data_segments = 0;
    net.Start(a, b, [&, lost = k.lost](const packet::TcpPacket& s) {
      if (s.Payload.empty()) return false;
      ++data_segments;
      return std::find(lost.begin(), lost.end(), data_segments) != lost.end();
    });
    StartSender(a);
    StartSender(b);
    std::thread wa([&] { WriteStream(*a, kAtoB, 1); });
    std::thread wb([&] { WriteStream(*b, kBtoA, 2); });
    std::thread rb([&] { ReadStream(*b, kAtoB, 1); });
    // All four streams run at once: neither total fits in a 65535-byte buffer, so a writer can
    // finish only while the other end reads.
    ReadStream(*a, kBtoA, 2);
    rb.join();
    wa.join();
    wb.join();
    // The last bytes can be read before their acknowledgment gets back to the writer, so each end
    // is given time to settle.
    EXPECT_TRUE(a->WaitUntil([&] { return a->TimeToFin(); }, util::Clock::now() + 10s));
    EXPECT_TRUE(b->WaitUntil([&] { return b->TimeToFin(); }, util::Clock::now() + 10s));
    // With the wrap this is 295000 for B, and 97000 for A on the next line.
    EXPECT_EQ(b->AckN.load(), static_cast<std::uint32_t>(kIsnA + 1 + kAtoB));
    EXPECT_EQ(a->AckN.load(), static_cast<std::uint32_t>(kIsnB + 1 + kBtoA));
    EXPECT_LT(b->AckN.load(), kIsnA);  // the numbers did wrap
    EXPECT_TRUE(a->EarlyArrivalQueue.empty());
    // Each case waits for its sender tasks to end before the next one builds new connections.
    EXPECT_TRUE(StopSender(*a));
    EXPECT_TRUE(StopSender(*b));
  }
}
