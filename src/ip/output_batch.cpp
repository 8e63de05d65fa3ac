#include "ip/output_batch.hpp"

#include <netinet/udp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "ip/interface.hpp"

namespace ip {

namespace {

// Messages handed to one sendmmsg at most.
constexpr std::size_t kPerCall = 256;
// Past this many queued datagrams the batch is written before the turn ends.
constexpr std::size_t kMaxQueued = 4096;
// Datagrams one segmented message carries at most (the kernel's limit on older versions), and
// its bytes at most (a UDP datagram over IPv4 holds 65507).
constexpr std::size_t kMaxSegments = 64;
constexpr std::size_t kMaxSegmentedBytes = 65000;

bool SameDest(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

}  // namespace

void OutputBatch::Add(Interface& iface, const sockaddr_in& dest,
                      std::span<const std::uint8_t> header, std::span<const std::uint8_t> payload,
                      std::shared_ptr<const void> keep) {
  if (queued_.size() >= kMaxQueued) Flush();
  Queued& q = queued_.emplace_back();
  q.Iface = &iface;
  q.Dest = dest;
  const std::size_t hlen = std::min(header.size(), q.Header.size());
  std::memcpy(q.Header.data(), header.data(), hlen);
  q.HeaderLen = hlen;
  if (keep == nullptr && !payload.empty()) {
    auto copy = std::make_shared<const std::vector<std::uint8_t>>(payload.begin(), payload.end());
    payload = *copy;
    keep = std::move(copy);
  }
  q.Payload = payload;
  q.Keep = std::move(keep);
}

// Consecutive datagrams to one neighbour, all of the first one's size but the last, which may be
// shorter, make one message.
void OutputBatch::Group(const Interface& iface, std::span<Queued*> run) {
  messages_.clear();
  for (std::size_t i = 0; i < run.size();) {
    Message m{i, 1, run[i]->Size()};
    std::size_t bytes = m.Segment;
    if (!iface.SegmentationRefused) {
      while (i + m.Count < run.size() && m.Count < kMaxSegments) {
        const Queued& next = *run[i + m.Count];
        if (!SameDest(next.Dest, run[i]->Dest) || next.Size() > m.Segment ||
            bytes + next.Size() > kMaxSegmentedBytes) {
          break;
        }
        bytes += next.Size();
        ++m.Count;
        if (next.Size() < m.Segment) break;  // only the last may be shorter
      }
    }
    messages_.push_back(m);
    i += m.Count;
  }
}

void OutputBatch::SendOneByOne(Interface& iface, std::span<Queued*> datagrams) {
  for (Queued* q : datagrams) {
    std::array<iovec, 2> iov{
        iovec{q->Header.data(), q->HeaderLen},
        iovec{const_cast<std::uint8_t*>(q->Payload.data()), q->Payload.size()}};
    msghdr h{};
    h.msg_name = &q->Dest;
    h.msg_namelen = sizeof q->Dest;
    h.msg_iov = iov.data();
    h.msg_iovlen = q->Payload.empty() ? 1 : 2;
    ssize_t sent;
    do {
      sent = ::sendmsg(iface.Conn, &h, 0);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
      iface.Logger.WithError(std::string("write udp4: ") + std::strerror(errno))
          .Warn("Dropping packet");
    }
  }
}

void OutputBatch::SendAll(Interface& iface, std::span<Queued*> run) {
  Group(iface, run);
  for (std::size_t from = 0; from < messages_.size(); from += kPerCall) {
    const std::size_t n = std::min(kPerCall, messages_.size() - from);
    // Sized before any pointer into them is taken.
    iov_.resize(2 * run.size());
    msgs_.resize(n);
    control_.resize(n);
    std::size_t next_iov = 0;
    for (std::size_t k = 0; k < n; ++k) {
      const Message& m = messages_[from + k];
      iovec* first = &iov_[next_iov];
      for (std::size_t d = m.First; d < m.First + m.Count; ++d) {
        Queued& q = *run[d];
        iov_[next_iov++] = iovec{q.Header.data(), q.HeaderLen};
        if (!q.Payload.empty()) {
          iov_[next_iov++] = iovec{const_cast<std::uint8_t*>(q.Payload.data()), q.Payload.size()};
        }
      }
      msgs_[k] = mmsghdr{};
      msghdr& h = msgs_[k].msg_hdr;
      h.msg_name = &run[m.First]->Dest;
      h.msg_namelen = sizeof(sockaddr_in);
      h.msg_iov = first;
      h.msg_iovlen = static_cast<std::size_t>(&iov_[0] + next_iov - first);
      if (m.Count > 1) {
        h.msg_control = control_[k].data();
        h.msg_controllen = control_[k].size();
        cmsghdr* c = CMSG_FIRSTHDR(&h);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        const auto segment = static_cast<std::uint16_t>(m.Segment);
        std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
      }
    }
    std::size_t done = 0;
    while (done < n) {
      const int sent =
          ::sendmmsg(iface.Conn, msgs_.data() + done, static_cast<unsigned>(n - done), 0);
      if (sent > 0) {
        done += static_cast<std::size_t>(sent);
        continue;
      }
      if (sent < 0 && errno == EINTR) continue;
      const int err = errno;
      const Message& m = messages_[from + done];
      const std::span<Queued*> datagrams = run.subspan(m.First, m.Count);
      if (m.Count > 1 && (err == EIO || err == EINVAL)) {
        // The kernel cannot cut this message (no segmentation on the route's device): this
        // socket sends one datagram per message from now on.
        iface.SegmentationRefused = true;
        SendOneByOne(iface, datagrams);
      } else {
        for (std::size_t d = 0; d < m.Count; ++d) {
          iface.Logger.WithError(std::string("write udp4: ") + std::strerror(err))
              .Warn("Dropping packet");
        }
      }
      ++done;
    }
  }
}

void OutputBatch::Flush() {
  if (queued_.empty()) return;
  // One run per interface, each in the order its datagrams were queued.
  std::size_t start = 0;
  while (start < queued_.size()) {
    Interface* iface = queued_[start].Iface;
    run_.clear();
    std::size_t next = queued_.size();
    for (std::size_t i = start; i < queued_.size(); ++i) {
      if (queued_[i].Iface == iface) {
        run_.push_back(&queued_[i]);
        queued_[i].Iface = nullptr;
      } else if (queued_[i].Iface != nullptr && next == queued_.size()) {
        next = i;
      }
    }
    SendAll(*iface, run_);
    start = next;
  }
  queued_.clear();
}

}  // namespace ip
