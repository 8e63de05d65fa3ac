/*
 * Collects outgoing datagrams and writes them with few system calls. Add stores the destination, a
 * copy of the header and a reference to the payload; Flush sorts the queue into one run per
 * interface and passes each run to sendAll, which feeds it to sendmmsg in slices. The pointers
 * given to the kernel lead into the queue itself, so the queue must not grow or be cleared until
 * the last run is written.
 */
#include "ipstack/output_batch.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "ipstack/interface.hpp"

namespace ipstack {

namespace {

// Datagrams handed to one sendmmsg at most.
constexpr std::size_t kPerCall = 256;
// Past this many queued datagrams the batch is written before the turn ends.
constexpr std::size_t kMaxQueued = 4096;

}  // namespace

void OutputBatch::Add(Interface& iface, const sockaddr_in& dest,
                      std::span<const std::uint8_t> header, std::span<const std::uint8_t> payload,
                      std::shared_ptr<const void> keep) {
  if (queued_.size() >= kMaxQueued) Flush();
  Queued& q = queued_.emplace_back();
  q.iface = &iface;
  q.dest = dest;
  const std::size_t hlen = std::min(header.size(), q.header.size());
  std::memcpy(q.header.data(), header.data(), hlen);
  q.headerLen = hlen;
  // Without an owner the payload may vanish before Flush, so its bytes move to a shared buffer.
  // The span is pointed at that buffer before the pointer to it is moved from; an empty payload
  // needs no buffer.
  if (keep == nullptr && !payload.empty()) {
    auto copy = std::make_shared<const std::vector<std::uint8_t>>(payload.begin(), payload.end());
    payload = *copy;
    keep = std::move(copy);
  }
  q.payload = payload;
  q.keep = std::move(keep);
}

void OutputBatch::sendAll(Interface& iface, std::span<Queued*> run) {
  std::array<std::array<iovec, 2>, kPerCall> iov;
  std::array<mmsghdr, kPerCall> msgs;
  for (std::size_t from = 0; from < run.size(); from += kPerCall) {
    const std::size_t n = std::min(kPerCall, run.size() - from);
    for (std::size_t i = 0; i < n; ++i) {
      Queued& q = *run[from + i];
      iov[i][0] = iovec{q.header.data(), q.headerLen};
      iov[i][1] = iovec{const_cast<std::uint8_t*>(q.payload.data()), q.payload.size()};
      msgs[i] = mmsghdr{};
      msgs[i].msg_hdr.msg_name = &q.dest;
      msgs[i].msg_hdr.msg_namelen = sizeof q.dest;
      msgs[i].msg_hdr.msg_iov = iov[i].data();
      // An empty payload leaves the second iovec out of the message.
      msgs[i].msg_hdr.msg_iovlen = q.payload.empty() ? 1 : 2;
    }
    std::size_t done = 0;
    while (done < n) {
      const int sent =
          ::sendmmsg(iface.Conn, msgs.data() + done, static_cast<unsigned>(n - done), 0);
      // sendmmsg may stop early: with 256 offered and 100 sent, the next call starts at message
      // 100.
      if (sent > 0) {
        done += static_cast<std::size_t>(sent);
      } else if (sent < 0 && errno == EINTR) {
        continue;
      } else {
        iface.Logger.WithError(std::string("write udp4: ") + std::strerror(errno))
            .Warn("Dropping packet");
        // An error concerns the first unsent datagram, so only that one is skipped and the rest
        // are still tried.
        ++done;
      }
    }
  }
}

void OutputBatch::Flush() {
  if (queued_.empty()) return;
  // One run per interface, each in the order its datagrams were queued.
  std::size_t start = 0;
  while (start < queued_.size()) {
    Interface* iface = queued_[start].iface;
    run_.clear();
    std::size_t next = queued_.size();
    for (std::size_t i = start; i < queued_.size(); ++i) {
      if (queued_[i].iface == iface) {
        run_.push_back(&queued_[i]);
        // A null interface marks the entry as taken. For a queue A B A C the first pass takes 0
        // and 2 and sets next to 1, the second takes 1 and sets next to 3, and the third ends the
        // loop.
        queued_[i].iface = nullptr;
      } else if (queued_[i].iface != nullptr && next == queued_.size()) {
        next = i;
      }
    }
    sendAll(*iface, run_);
    start = next;
  }
  queued_.clear();
}

}  // namespace ipstack
