// util::DatagramBatch: messages of several pieces leave as one datagram each, a segmented
// message as datagrams of its segment size, and a refused message stops or skips as asked.
#include "util/datagram_batch.hpp"

#include <gtest/gtest.h>
#include <netinet/udp.h>
#include <poll.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// A UDP socket on 127.0.0.1 with a port of the system's choice.
struct Socket {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  Socket() {
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  }
  ~Socket() { close(fd); }
  bool Readable() {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 5000) == 1;
  }
};

Bytes Text(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

// Receives up to 8 datagrams of up to 64 KiB, waiting for the first.
struct Received {
  std::vector<Bytes> datagrams;
  std::vector<sockaddr_in> from;
  std::vector<std::size_t> joined;
};
Received ReceiveAll(Socket& s) {
  EXPECT_TRUE(s.Readable());
  std::vector<Bytes> room(8, Bytes(65536));
  std::vector<sockaddr_in> from(8);
  util::DatagramBatch batch;
  for (std::size_t i = 0; i < room.size(); ++i) {
    batch.Start(&from[i]);
    batch.AddRoom(room[i]);
  }
  const int n = batch.Receive(s.fd, room.size(), MSG_DONTWAIT);
  Received r;
  for (int i = 0; i < n; ++i) {
    const auto k = static_cast<std::size_t>(i);
    r.datagrams.emplace_back(room[k].begin(), room[k].begin() + batch.Length(k));
    r.from.push_back(from[k]);
    r.joined.push_back(batch.JoinedSegmentSize(k));
  }
  return r;
}

constexpr auto kNever = [](std::size_t, int) {
  ADD_FAILURE() << "a message was refused";
  return false;
};

TEST(DatagramBatchTest, EachMessageIsOneDatagramOfItsPiecesToItsPeer) {
  Socket sender, a, b;
  const Bytes head = Text("head:"), one = Text("one"), two = Text("two");
  util::DatagramBatch batch;
  batch.Start(&a.addr);
  batch.Add(head);
  batch.Add(one);
  batch.Start(&b.addr);
  batch.Add(two);
  batch.Start(&a.addr);
  batch.Add(two);
  // One message per call: the rest go in the calls after.
  EXPECT_EQ(batch.Send(sender.fd, 1, kNever), 3u);

  const Received at_a = ReceiveAll(a);
  ASSERT_EQ(at_a.datagrams.size(), 2u);
  EXPECT_EQ(at_a.datagrams[0], Text("head:one"));
  EXPECT_EQ(at_a.datagrams[1], Text("two"));
  EXPECT_EQ(at_a.from[0].sin_port, sender.addr.sin_port);
  EXPECT_EQ(at_a.joined[0], 0u);
  const Received at_b = ReceiveAll(b);
  ASSERT_EQ(at_b.datagrams.size(), 1u);
  EXPECT_EQ(at_b.datagrams[0], Text("two"));
}

TEST(DatagramBatchTest, SegmentedMessageArrivesCutOrJoined) {
  for (const bool gro : {false, true}) {
    SCOPED_TRACE(gro ? "reader joins" : "plain reader");
    Socket sender, reader;
    const int on = 1;
    if (gro) setsockopt(reader.fd, SOL_UDP, UDP_GRO, &on, sizeof on);
    const Bytes first(100, 'x'), second(100, 'y'), last(30, 'z');
    util::DatagramBatch batch;
    batch.Start(&reader.addr);
    batch.Add(first);
    batch.Add(second);
    batch.Add(last);
    batch.Segment(100);
    ASSERT_EQ(batch.Send(sender.fd, 64, kNever), 1u);

    std::vector<Bytes> datagrams;
    while (datagrams.size() < 3) {
      const Received r = ReceiveAll(reader);
      ASSERT_FALSE(r.datagrams.empty());
      for (std::size_t i = 0; i < r.datagrams.size(); ++i) {
        const std::size_t step = r.joined[i] != 0 ? r.joined[i] : r.datagrams[i].size();
        for (std::size_t at = 0; at < r.datagrams[i].size(); at += step) {
          const auto begin = r.datagrams[i].begin() + static_cast<std::ptrdiff_t>(at);
          datagrams.emplace_back(begin, begin + static_cast<std::ptrdiff_t>(
                                                    std::min(step, r.datagrams[i].size() - at)));
        }
      }
    }
    EXPECT_EQ(datagrams, (std::vector<Bytes>{first, second, last}));
  }
}

TEST(DatagramBatchTest, RefusedMessageStopsOrIsSkipped) {
  // A datagram over 65507 bytes cannot leave: the middle message is refused.
  const Bytes fits = Text("fits"), too_big(70000, 'b');
  for (const bool go_on : {false, true}) {
    SCOPED_TRACE(go_on ? "go on" : "stop");
    Socket sender, reader;
    util::DatagramBatch batch;
    for (const Bytes* piece : {&fits, &too_big, &fits}) {
      batch.Start(&reader.addr);
      batch.Add(*piece);
    }
    std::vector<std::size_t> refused;
    const std::size_t sent = batch.Send(sender.fd, 64, [&](std::size_t i, int err) {
      EXPECT_EQ(err, EMSGSIZE);
      refused.push_back(i);
      return go_on;
    });
    EXPECT_EQ(refused, std::vector<std::size_t>{1});
    EXPECT_EQ(sent, go_on ? 2u : 1u);
  }
}

}  // namespace
