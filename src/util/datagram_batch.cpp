#include "util/datagram_batch.hpp"

#include <netinet/udp.h>

#include <cstring>

namespace util {

void DatagramBatch::Clear() {
  messages_.clear();
  iov_.clear();
}

void DatagramBatch::Start(sockaddr_in* peer) {
  messages_.push_back(Message{peer, iov_.size(), 0, 0});
}

void DatagramBatch::Add(std::span<const std::uint8_t> bytes) {
  // sendmmsg only reads the pieces.
  iov_.push_back(iovec{const_cast<std::uint8_t*>(bytes.data()), bytes.size()});
  ++messages_.back().Iovs;
}

void DatagramBatch::AddRoom(std::span<std::uint8_t> room) {
  iov_.push_back(iovec{room.data(), room.size()});
  ++messages_.back().Iovs;
}

void DatagramBatch::Segment(std::uint16_t size) {
  messages_.back().SegmentSize = size;
}

// The headers point into iov_ and control_ only from here to the system call, so the vectors
// may grow while messages are added.
void DatagramBatch::Prepare(std::size_t from, std::size_t count, bool receiving) {
  if (msgs_.size() < from + count) {
    msgs_.resize(from + count);
    control_.resize(from + count);
  }
  for (std::size_t i = from; i < from + count; ++i) {
    const Message& m = messages_[i];
    msgs_[i] = mmsghdr{};
    msghdr& h = msgs_[i].msg_hdr;
    h.msg_name = m.Peer;
    h.msg_namelen = m.Peer != nullptr ? sizeof(sockaddr_in) : 0;
    h.msg_iov = iov_.data() + m.FirstIov;
    h.msg_iovlen = m.Iovs;
    if (receiving) {
      h.msg_control = control_[i].data();
      h.msg_controllen = control_[i].size();
    } else if (m.SegmentSize != 0) {
      h.msg_control = control_[i].data();
      h.msg_controllen = CMSG_SPACE(sizeof m.SegmentSize);
      cmsghdr* c = CMSG_FIRSTHDR(&h);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof m.SegmentSize);
      std::memcpy(CMSG_DATA(c), &m.SegmentSize, sizeof m.SegmentSize);
    }
  }
}

int DatagramBatch::SendSome(int fd, std::size_t from, std::size_t count) {
  Prepare(from, count, false);
  int n;
  do {
    n = ::sendmmsg(fd, msgs_.data() + from, static_cast<unsigned>(count), 0);
  } while (n < 0 && errno == EINTR);
  return n;
}

int DatagramBatch::Receive(int fd, std::size_t max, int flags) {
  const std::size_t count = std::min(max, messages_.size());
  Prepare(0, count, true);
  int n;
  do {
    n = ::recvmmsg(fd, msgs_.data(), static_cast<unsigned>(count), flags, nullptr);
  } while (n < 0 && errno == EINTR);
  return n;
}

std::size_t DatagramBatch::JoinedSegmentSize(std::size_t i) {
  msghdr& h = msgs_[i].msg_hdr;
  for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
    if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
      int size;
      std::memcpy(&size, CMSG_DATA(c), sizeof size);
      return size > 0 ? static_cast<std::size_t>(size) : 0;
    }
  }
  return 0;
}

}  // namespace util
