#include "ipstack/output_batch.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "ipstack/interface.hpp"
#include "ipv4header/ipv4header.hpp"
#include "util/input_batch.hpp"

namespace ipstack {

namespace {

// Past this many queued datagrams the batch's output is written at once.
constexpr std::size_t kMaxQueued = 64;

struct Queued {
  Interface* iface;
  sockaddr_in dest;
  std::array<std::uint8_t, ipv4header::MaxHeaderLen> header;
  std::size_t headerLen;
  std::span<const std::uint8_t> payload;
  std::shared_ptr<const void> keep;
};

thread_local std::vector<Queued> t_queued;

// Writes queued[from, to), all of one interface, with as few sendmmsg calls as the kernel
// allows. A datagram the kernel refuses is logged and dropped, as a single send would be.
void sendRun(std::vector<Queued>& queued, std::size_t from, std::size_t to) {
  Interface& iface = *queued[from].iface;
  const std::size_t n = to - from;
  std::array<std::array<iovec, 2>, kMaxQueued> iov;
  std::array<mmsghdr, kMaxQueued> msgs{};
  for (std::size_t i = 0; i < n; ++i) {
    Queued& q = queued[from + i];
    iov[i][0] = iovec{q.header.data(), q.headerLen};
    iov[i][1] = iovec{const_cast<std::uint8_t*>(q.payload.data()), q.payload.size()};
    msgs[i] = mmsghdr{};
    msgs[i].msg_hdr.msg_name = &q.dest;
    msgs[i].msg_hdr.msg_namelen = sizeof q.dest;
    msgs[i].msg_hdr.msg_iov = iov[i].data();
    msgs[i].msg_hdr.msg_iovlen = q.payload.empty() ? 1 : 2;
  }
  std::size_t done = 0;
  while (done < n) {
    const int sent = ::sendmmsg(iface.Conn, msgs.data() + done, static_cast<unsigned>(n - done), 0);
    if (sent > 0) {
      done += static_cast<std::size_t>(sent);
    } else if (sent < 0 && errno == EINTR) {
      continue;
    } else {
      iface.Logger.WithError(std::string("write udp4: ") + std::strerror(errno))
          .Warn("Dropping packet");
      ++done;
    }
  }
}

void flush() {
  std::vector<Queued> queued;
  queued.swap(t_queued);
  std::size_t from = 0;
  for (std::size_t i = 1; i <= queued.size(); ++i) {
    if (i == queued.size() || queued[i].iface != queued[from].iface) {
      sendRun(queued, from, i);
      from = i;
    }
  }
  queued.clear();
  if (t_queued.empty()) t_queued.swap(queued);  // keep the capacity
}

}  // namespace

bool QueueForBatch(Interface& iface, const sockaddr_in& dest, std::span<const std::uint8_t> header,
                   std::span<const std::uint8_t> payload, std::shared_ptr<const void> keep) {
  if (!util::InputBatch::Open() || header.size() > ipv4header::MaxHeaderLen) return false;
  if (t_queued.size() >= kMaxQueued) flush();
  Queued& q = t_queued.emplace_back();
  q.iface = &iface;
  q.dest = dest;
  std::memcpy(q.header.data(), header.data(), header.size());
  q.headerLen = header.size();
  if (keep == nullptr && !payload.empty()) {
    auto copy = std::make_shared<const std::vector<std::uint8_t>>(payload.begin(), payload.end());
    payload = *copy;
    keep = std::move(copy);
  }
  q.payload = payload;
  q.keep = std::move(keep);
  util::InputBatch::Defer(&t_queued, flush);
  return true;
}

}  // namespace ipstack
