#pragma once
// The messages of one recvmmsg or sendmmsg: each message is a list of pieces (iovecs) with its
// peer's address and, for UDP segmentation offload, the size of the datagrams the kernel cuts
// it into (UDP_SEGMENT) or joined into it (UDP_GRO). The pieces' bytes belong to the caller and
// are never copied; the batch keeps its own memory from one use to the next.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace util {

class DatagramBatch {
 public:
  // Forgets every message; the memory stays for the next batch.
  void Clear();
  // Starts a message to or from `peer`; nullptr: the socket's connected peer, or the sender's
  // address is not wanted.
  void Start(sockaddr_in* peer);
  // Appends bytes to send to the message last started.
  void Add(std::span<const std::uint8_t> bytes);
  // Appends room that a received datagram is written into to the message last started.
  void AddRoom(std::span<std::uint8_t> room);
  // Has the kernel cut the message last started into datagrams of `size` bytes, the last one
  // possibly shorter (UDP_SEGMENT).
  void Segment(std::uint16_t size);
  std::size_t Size() const { return messages_.size(); }

  // Sends every message, at most `per_call` with one sendmmsg. When the kernel refuses message
  // i, refused(i, errno) says whether to go on with the next message (true) or stop there.
  // Returns how many messages went.
  template <class Refused>
  std::size_t Send(int fd, std::size_t per_call, Refused&& refused);

  // Fills the first `max` messages with what has arrived, using one recvmmsg with `flags`.
  // Returns how many messages arrived; -1 with errno set when the call failed.
  int Receive(int fd, std::size_t max, int flags);
  // The bytes received into message i.
  std::size_t Length(std::size_t i) const { return msgs_[i].msg_len; }
  // The size of the datagrams the kernel joined into received message i (UDP_GRO), or 0 when
  // it holds one datagram.
  std::size_t JoinedSegmentSize(std::size_t i);

 private:
  struct Message {
    sockaddr_in* Peer;
    std::size_t FirstIov;
    std::size_t Iovs;
    std::uint16_t SegmentSize;
  };
  // Room for one control message of an int (the larger of UDP_SEGMENT's and UDP_GRO's).
  using Control = std::array<char, CMSG_SPACE(sizeof(int))>;

  // The mmsghdr of messages [from, from + count), pointing into iov_ and control_.
  void Prepare(std::size_t from, std::size_t count, bool receiving);
  // One sendmmsg of messages [from, from + count): how many went, or -1 with errno set.
  int SendSome(int fd, std::size_t from, std::size_t count);

  std::vector<Message> messages_;
  std::vector<iovec> iov_;
  std::vector<mmsghdr> msgs_;
  std::vector<Control> control_;
};

template <class Refused>
std::size_t DatagramBatch::Send(int fd, std::size_t per_call, Refused&& refused) {
  std::size_t sent = 0;
  for (std::size_t next = 0; next < messages_.size();) {
    const int n = SendSome(fd, next, std::min(per_call, messages_.size() - next));
    if (n > 0) {
      next += static_cast<std::size_t>(n);
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (!refused(next, n < 0 ? errno : EAGAIN)) break;
    ++next;
  }
  return sent;
}

}  // namespace util
