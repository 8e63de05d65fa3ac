#include "ip/output_batch.hpp"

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

// A datagram the kernel refused is logged and dropped.
void DropLogged(const Interface& iface, int err) {
  iface.Logger.WithError(std::string("write udp4: ") + std::strerror(err)).Warn("Dropping packet");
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
  if (hlen != 0) std::memcpy(q.Header.data(), header.data(), hlen);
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
  single_.Clear();
  for (Queued* q : datagrams) {
    single_.Start(&q->Dest);
    AddDatagram(single_, *q);
  }
  single_.Send(iface.Conn, kPerCall, [&](std::size_t, int err) {
    DropLogged(iface, err);
    return true;
  });
}

void OutputBatch::AddDatagram(util::DatagramBatch& batch, const Queued& q) {
  if (q.HeaderLen != 0) batch.Add(std::span(q.Header.data(), q.HeaderLen));
  if (!q.Payload.empty()) batch.Add(q.Payload);
}

void OutputBatch::SendAll(Interface& iface, std::span<Queued*> run) {
  Group(iface, run);
  out_.Clear();
  for (const Message& m : messages_) {
    out_.Start(&run[m.First]->Dest);
    for (std::size_t d = m.First; d < m.First + m.Count; ++d) AddDatagram(out_, *run[d]);
    if (m.Count > 1) out_.Segment(static_cast<std::uint16_t>(m.Segment));
  }
  out_.Send(iface.Conn, kPerCall, [&](std::size_t k, int err) {
    const Message& m = messages_[k];
    if (m.Count > 1 && (err == EIO || err == EINVAL)) {
      // The kernel cannot cut this message (no segmentation on the route's device): this
      // socket sends one datagram per message from now on.
      iface.SegmentationRefused = true;
      SendOneByOne(iface, run.subspan(m.First, m.Count));
    } else {
      for (std::size_t d = 0; d < m.Count; ++d) DropLogged(iface, err);
    }
    return true;
  });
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
