#include "tcp/proto/data_calls.hpp"

#include <algorithm>

#include "tcp/proto/errors.hpp"
#include "tcp/socket/window_update.hpp"

namespace proto {

using tcp::socket::SocketState;
using tcp::socket::VTCPConn;

namespace {

// No byte can arrive any more.
bool inputEnded(const VTCPConn& c) {
  switch (c.State.load()) {
    case SocketState::CloseWait:
    case SocketState::LastAck:
    case SocketState::TimeWait:
    case SocketState::Closed:
      return true;
    case SocketState::SynReceived:
    case SocketState::SynSent:
      // An opening that gave up is marked like a connection whose sender has ended.
      return c.SenderDone.load();
    default:
      return false;
  }
}

bool senderGone(const VTCPConn& c) {
  return c.SenderDone.load() || c.State.load() == SocketState::Closed;
}

constexpr std::uint32_t kWriteLowWater = tcp::socket::DefaultBufferSize / 4;

std::uint32_t freeRoom(const VTCPConn& c) {
  return c.BufferSize - c.SendBufferUsed();
}

}  // namespace

std::pair<int, util::Error> VRead(VTCPConn& conn, std::span<std::uint8_t> buffer) {
  conn.Wait([&] { return conn.UnreadBytes() != 0 || inputEnded(conn); });
  const std::uint32_t unread = conn.UnreadBytes();
  if (unread == 0) return {-1, ErrEOF};
  const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(buffer.size(), unread));
  if (n == 0) return {0, {}};
  const std::uint32_t first = conn.LastByteRead.load() + 1;
  conn.ReceiveBuffer.CopyOut(first, buffer.first(n));
  conn.LastByteRead.store(first + n - 1);
  tcp::socket::AfterApplicationRead(conn);
  return {static_cast<int>(n), {}};
}

std::pair<int, util::Error> VWrite(VTCPConn& conn, std::span<const std::uint8_t> data) {
  std::size_t written = 0;
  do {
    const auto n =
        static_cast<std::uint32_t>(std::min<std::size_t>(data.size() - written, conn.BufferSize));
    if (freeRoom(conn) < n && !senderGone(conn)) {
      // Woken only once a quarter of the buffer is free, not for every acknowledgement.
      const std::uint32_t want = std::max(n, kWriteLowWater);
      conn.Wait([&] {
        conn.WriterWants.store(want);
        return freeRoom(conn) >= want || senderGone(conn);
      });
      conn.WriterWants.store(0);
    }
    if (senderGone(conn)) return {static_cast<int>(written), ErrConnectionClosed};
    std::uint32_t last;
    {
      std::shared_lock<std::shared_mutex> lk(conn.SendingFieldsMtx);
      last = conn.LastByteWritten;
    }
    // Only this call moves LastByteWritten, so the positions after it are ours to fill.
    conn.SendBuffer.Put(data.subspan(written, n), last + 1);
    bool idle;
    {
      std::unique_lock<std::shared_mutex> lk(conn.SendingFieldsMtx);
      conn.LastByteWritten = last + n;
      // While segments are in flight, the acknowledgement of each runs a sending pass that
      // takes the new data too, and while a zero-window probe is scheduled its timer does;
      // only a sender with nothing in flight needs a wake-up.
      idle = !tcp::socket::SeqGT(conn.SeqN, conn.OldestUnackedByte) &&
             (conn.ReceiverWindow != 0 || !conn.ProbeScheduled);
    }
    written += n;
    if (idle) conn.TriggerSendChan.TrySend(true);
  } while (written < data.size());
  return {static_cast<int>(written), {}};
}

}  // namespace proto
