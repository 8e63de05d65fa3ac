#include "tcp/proto/data_calls.hpp"

#include <algorithm>

#include "tcp/proto/errors.hpp"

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
  return {static_cast<int>(n), {}};
}

std::pair<int, util::Error> VWrite(VTCPConn& conn, std::span<const std::uint8_t> data) {
  std::size_t written = 0;
  do {
    const auto n =
        static_cast<std::uint32_t>(std::min<std::size_t>(data.size() - written, conn.BufferSize));
    conn.Wait([&] { return freeRoom(conn) >= n || senderGone(conn); });
    if (senderGone(conn)) return {static_cast<int>(written), ErrConnectionClosed};
    std::uint32_t last;
    {
      std::shared_lock<std::shared_mutex> lk(conn.SendingFieldsMtx);
      last = conn.LastByteWritten;
    }
    // Only this call moves LastByteWritten, so the positions after it are ours to fill.
    conn.SendBuffer.Put(data.subspan(written, n), last + 1);
    {
      std::unique_lock<std::shared_mutex> lk(conn.SendingFieldsMtx);
      conn.LastByteWritten = last + n;
    }
    written += n;
    conn.TriggerSendChan.TrySend(true);
  } while (written < data.size());
  return {static_cast<int>(written), {}};
}

}  // namespace proto
