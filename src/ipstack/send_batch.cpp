/*
 * Gathers outgoing datagrams in a per-thread outbox and writes them when the input batch ends.
 * QueueForBatchEnd copies each datagram into a slot and defers one flush per batch. The flush cuts
 * the queue into runs for the same interface, and each run goes to sendmmsg.
 */
#include "ipstack/send_batch.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "ipstack/interface.hpp"
#include "util/input_batch.hpp"

namespace ipstack {

namespace {

struct Queued {
  Interface* iface = nullptr;
  util::AddrPort to;
  sockaddr_in sa{};
  std::vector<std::uint8_t> bytes;  // capacity kept from batch to batch
};

struct Outbox {
  std::vector<Queued> items;
  std::size_t used = 0;

  void flush();
  void sendRun(std::size_t from, std::size_t to);
};

thread_local Outbox t_outbox;

void Outbox::sendRun(std::size_t from, std::size_t to) {
  // Both vectors get their full size before the loop because the message headers keep pointers
  // into iov.
  std::vector<iovec> iov(to - from);
  std::vector<mmsghdr> msgs(to - from);
  for (std::size_t i = from; i < to; ++i) {
    iov[i - from] = iovec{items[i].bytes.data(), items[i].bytes.size()};
    msghdr& h = msgs[i - from].msg_hdr;
    h.msg_name = &items[i].sa;
    h.msg_namelen = sizeof items[i].sa;
    h.msg_iov = &iov[i - from];
    h.msg_iovlen = 1;
  }
  std::size_t done = 0;
  while (done < msgs.size()) {
    // The call may accept fewer messages than offered; `done` advances by its count and the rest
    // is offered again.
    const int n = ::sendmmsg(items[from].iface->Conn, msgs.data() + done,
                             static_cast<unsigned>(msgs.size() - done), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    // The datagram at `done` failed: it is lost like any other failed send; go on after it.
    const Queued& q = items[from + done];
    q.iface->Logger.WithError("write udp4 " + q.to.String() + ": " + std::strerror(errno))
        .Warn("Dropping packet");
    ++done;
  }
}

void Outbox::flush() {
  std::size_t start = 0;
  for (std::size_t i = 1; i <= used; ++i) {
    // Only neighbours are grouped, so the queueing order holds: interfaces A, A, B, A give the
    // runs 0-2, 2-3 and 3-4. The case i == used closes the last run.
    if (i == used || items[i].iface != items[start].iface) {
      sendRun(start, i);
      start = i;
    }
  }
  // Only the count is reset, so the slots and their buffers serve the next batch.
  used = 0;
}

}  // namespace

bool QueueForBatchEnd(Interface& iface, const util::AddrPort& to, const sockaddr_in& sa,
                      std::span<const std::uint8_t> header, std::span<const std::uint8_t> payload) {
  if (!util::InputBatch::IsOpen()) return false;
  Outbox& box = t_outbox;
  if (box.used == 0) util::InputBatch::Defer(&t_outbox, [] { t_outbox.flush(); });
  if (box.used == box.items.size()) box.items.emplace_back();
  Queued& q = box.items[box.used++];
  q.iface = &iface;
  q.to = to;
  q.sa = sa;
  q.bytes.assign(header.begin(), header.end());
  q.bytes.insert(q.bytes.end(), payload.begin(), payload.end());
  return true;
}

}  // namespace ipstack
