// Runs of datagrams that the kernel joins on arrival and cuts on sending (UDP receive and
// segmentation offload): whatever the kernel does, a link still carries one packet per datagram.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "ip/stack.hpp"
#include "ip/status_socket.hpp"
#include "ipstack_test_util.hpp"
#include "log_capture.hpp"
#include "util/datagram_batch.hpp"

using ip::IPConfig;
using ip::IPStack;
using namespace iptest;

namespace {

// Sends `packets` back to back as one message that the kernel cuts every `segment` bytes.
void SendSegmented(std::uint16_t port, const std::vector<Bytes>& packets, std::uint16_t segment) {
  Bytes all;
  for (const Bytes& p : packets) all.insert(all.end(), p.begin(), p.end());
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  util::DatagramBatch batch;
  batch.Start(&to);
  batch.Add(all);
  batch.Segment(segment);
  EXPECT_EQ(batch.Send(fd, 1,
                       [](std::size_t, int err) {
                         ADD_FAILURE() << std::strerror(err);
                         return false;
                       }),
            1u);
  close(fd);
}

// Packets of `size` bytes for 10.1.0.2, numbered in their first bytes; the last one shorter.
std::vector<Bytes> EqualRun(int count, std::size_t size) {
  std::vector<Bytes> run;
  for (int i = 0; i < count; ++i) {
    std::string data = std::to_string(i) + ":";
    data.resize((i + 1 == count ? size / 2 : size) - wire::kIpv4HeaderLen, 'a' + i % 26);
    run.push_back(Datagram("10.0.0.2", "10.1.0.2", 0, 9, data));
  }
  return run;
}

// h1 (peer a) -- if0 router if1 -- peer b (10.1.0.2), a plain socket that reads one datagram
// per call.
struct Router {
  Peer a, b;
  std::unique_ptr<IPStack> stack;
  Router() {
    IPConfig cfg;
    cfg.Interfaces = {If("if0", "10.0.0.1", "10.0.0.0/24"), If("if1", "10.1.0.1", "10.1.0.0/24")};
    cfg.Neighbors = {{A("10.0.0.2"), a.Endpoint(), "if0"}, {A("10.1.0.2"), b.Endpoint(), "if1"}};
    stack = IPStack::Initialize(cfg).value();
  }
  // Each packet of `run` arrives at b as a datagram of its own, in order, with the TTL one
  // lower and the payload unchanged.
  void ExpectForwarded(const std::vector<Bytes>& run) {
    for (std::size_t i = 0; i < run.size(); ++i) {
      const Bytes got = b.Recv();
      ASSERT_EQ(got.size(), run[i].size()) << "datagram " << i;
      const auto sent = Parse(run[i]);
      const auto p = Parse(got);
      ASSERT_TRUE(p && sent);
      EXPECT_EQ(p->Header.TTL, 8);
      EXPECT_TRUE(std::equal(p->Payload.begin(), p->Payload.end(), sent->Payload.begin(),
                             sent->Payload.end()))
          << "datagram " << i;
    }
  }
};

}  // namespace

TEST(LinkOffload, AJoinedRunIsForwardedAsOneDatagramPerPacket) {
  Router r;
  LogCapture logs;
  for (const std::size_t size : {1400u, 576u, 1500u}) {
    const std::vector<Bytes> run = EqualRun(30, size);
    SendSegmented(StackPort(*r.stack, 0), run, static_cast<std::uint16_t>(size));
    r.ExpectForwarded(run);
  }
  EXPECT_EQ(logs.Count("Dropping packet"), 0) << logs.Text();
}

// A link reads at most 1500 bytes of a datagram: a joined segment longer than that whose packet
// is longer too would be a cut packet, and is dropped, counted, with a warning (RFC 1812 5.2.2);
// one whose packet fits in the 1500 bytes read is whole, and delivered.
TEST(LinkOffload, SegmentsLongerThanALinkReadsAreDroppedUnlessTheirPacketFits) {
  std::mutex mtx;
  std::condition_variable cv;
  std::vector<std::size_t> sizes;  // outlives the stack, whose loop may still be calling
  Router r;
  r.stack->RegisterHandler(0, [&](ip::IPPacket& p) {
    std::lock_guard<std::mutex> g(mtx);
    sizes.push_back(p.Payload.size());
    cv.notify_all();
    return util::Result<void>();
  });
  LogCapture logs;
  const std::vector<Bytes> cut(3, Datagram("10.0.0.2", "10.0.0.1", 0, 9, std::string(1580, 'z')));
  SendSegmented(StackPort(*r.stack, 0), cut, 1600);
  // 1400 bytes of packet, then padding up to the 1600-byte segment.
  Bytes padded = Datagram("10.0.0.2", "10.0.0.1", 0, 9, std::string(1380, 'p'));
  padded.resize(1600, 0);
  SendSegmented(StackPort(*r.stack, 0), {padded, padded}, 1600);
  r.a.SendTo(StackPort(*r.stack, 0), Datagram("10.0.0.2", "10.0.0.1", 0, 9, "end"));
  std::unique_lock<std::mutex> lk(mtx);
  ASSERT_TRUE(cv.wait_for(lk, 5s, [&] { return sizes.size() == 3; }));
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1380, 1380, 3}));
  const ip::Interface& in = *r.stack->Interfaces()[0];
  r.stack->Loop().Call([&] {
    EXPECT_EQ(in.Traffic.RxCut, 3u);
    EXPECT_EQ(in.Traffic.RxPackets, 6u);
  });
  // Watchers see the count (5 datagrams of 1500 bytes read and one of 23).
  EXPECT_EQ(ip::StatusText(*r.stack).substr(0, 30), "iface if0 up 6 7523 0 0 3\nifac");
  EXPECT_EQ(logs.Count("Dropping cut packet"), 3) << logs.Text();
  EXPECT_EQ(logs.Count("total length 1600 but 1500 bytes received"), 3) << logs.Text();
}

TEST(LinkOffload, ASocketThatCannotCutRunsSendsOneDatagramPerMessage) {
  Router r;
  // Without UDP checksums the kernel refuses to cut a message into datagrams.
  const int off = 1;
  ASSERT_EQ(setsockopt(r.stack->Interfaces()[1]->Conn, SOL_SOCKET, SO_NO_CHECK, &off, sizeof off),
            0);
  LogCapture logs;
  for (int round = 0; round < 2; ++round) {
    const std::vector<Bytes> run = EqualRun(20, 1400);
    SendSegmented(StackPort(*r.stack, 0), run, 1400);
    r.ExpectForwarded(run);
  }
  EXPECT_EQ(logs.Count("Dropping packet"), 0) << logs.Text();
}
