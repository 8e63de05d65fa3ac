#include "tcp/proto/data_calls.hpp"

#include <algorithm>

#include "tcp/proto/driver.hpp"
#include "tcp/proto/errors.hpp"

namespace proto {

using tcp::socket::Outbox;
using tcp::socket::VTCPConn;

namespace {

// A writer waiting for room is woken once a quarter of the buffer is free, not for every
// acknowledgement.
constexpr std::uint32_t kWriteLowWater = tcp::socket::DefaultSendBufferSize / 4;

}  // namespace

util::Result<int> VRead(info::NodeInfo& node, const std::shared_ptr<VTCPConn>& conn,
                        std::span<std::uint8_t> buffer) {
  VTCPConn& c = *conn;
  Outbox out;
  int n;
  bool wake;
  {
    std::unique_lock<std::mutex> lk(c.Mtx);
    const tcp::socket::Machine& m = c.M;
    WaitOn(c, lk, [&] { return m.UnreadBytes() != 0 || m.InputEnded() || m.WasReset(); });
    if (m.WasReset()) return util::Unexpected(ErrConnectionReset);
    if (m.TimedOut()) return util::Unexpected(ErrConnectionTimedOut);
    if (m.UnreadBytes() == 0) return util::Unexpected(ErrEOF);
    n = static_cast<int>(c.M.Read(buffer, out));
    wake = Settle(node, conn, out);
  }
  Flush(node, conn, out, wake);
  return n;
}

util::Result<int> VWrite(info::NodeInfo& node, const std::shared_ptr<VTCPConn>& conn,
                         std::span<const std::uint8_t> data) {
  VTCPConn& c = *conn;
  std::size_t written = 0;
  do {
    // A large write goes in as the room frees up, so the send buffer never runs dry while
    // the writer waits for all of it to be acknowledged.
    const auto wanted = static_cast<std::uint32_t>(
        std::min<std::size_t>(data.size() - written, c.M.SendBufferSize()));
    const std::uint32_t enough = std::min(wanted, kWriteLowWater);
    Outbox out;
    bool wake;
    std::uint32_t n;
    {
      std::unique_lock<std::mutex> lk(c.Mtx);
      const tcp::socket::Machine& m = c.M;
      if (m.FreeSendRoom() < enough && m.OutputOpen()) {
        c.WriterWants = enough;
        WaitOn(c, lk, [&] { return m.FreeSendRoom() >= c.WriterWants || !m.OutputOpen(); });
        c.WriterWants = 0;
      }
      if (!m.OutputOpen() || m.FreeSendRoom() < enough) {
        if (written > 0) return static_cast<int>(written);
        return util::Unexpected(m.WasReset() ? ErrConnectionReset : ErrConnectionClosed);
      }
      n = c.M.Write(data.subspan(written, wanted), util::Clock::now(), out);
      wake = Settle(node, conn, out);
    }
    Flush(node, conn, out, wake);
    written += n;
  } while (written < data.size());
  return static_cast<int>(written);
}

}  // namespace proto
