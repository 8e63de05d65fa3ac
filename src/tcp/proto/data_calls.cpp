#include "tcp/proto/data_calls.hpp"

#include <algorithm>

#include "tcp/proto/driver.hpp"
#include "tcp/proto/errors.hpp"
#include "tcp/socket/calls.hpp"

namespace proto {

using tcp::socket::Outbox;
using tcp::socket::VTCPConn;

namespace {

// A writer waiting for room is woken once a quarter of the buffer is free, not for every
// acknowledgement.
constexpr std::uint32_t kWriteLowWater = tcp::socket::DefaultBufferSize / 4;

}  // namespace

std::pair<int, util::Error> VRead(info::NodeInfo& node, const std::shared_ptr<VTCPConn>& conn,
                                  std::span<std::uint8_t> buffer) {
  VTCPConn& c = *conn;
  Outbox out;
  int n;
  bool wake;
  {
    std::unique_lock<std::mutex> lk(c.Mtx);
    WaitOn(c, lk, [&] { return c.UnreadBytes() != 0 || c.InputEnded() || c.Reset; });
    if (c.Reset) return {-1, ErrConnectionReset};
    if (c.UnreadBytes() == 0) return {-1, ErrEOF};
    n = static_cast<int>(tcp::socket::ReadData(c, buffer, out));
    wake = Settle(node, conn, out);
  }
  Flush(node, conn, out, wake);
  return {n, {}};
}

std::pair<int, util::Error> VWrite(info::NodeInfo& node, const std::shared_ptr<VTCPConn>& conn,
                                   std::span<const std::uint8_t> data) {
  VTCPConn& c = *conn;
  std::size_t written = 0;
  do {
    const auto n =
        static_cast<std::uint32_t>(std::min<std::size_t>(data.size() - written, c.BufferSize));
    Outbox out;
    bool wake;
    {
      std::unique_lock<std::mutex> lk(c.Mtx);
      if (c.FreeSendRoom() < n && c.OutputOpen()) {
        c.WriterWants = std::max(n, kWriteLowWater);
        WaitOn(c, lk, [&] { return c.FreeSendRoom() >= c.WriterWants || !c.OutputOpen(); });
        c.WriterWants = 0;
      }
      if (!c.OutputOpen() || c.FreeSendRoom() < n) {
        return {static_cast<int>(written), c.Reset ? ErrConnectionReset : ErrConnectionClosed};
      }
      tcp::socket::WriteData(c, data.subspan(written, n), util::Clock::now(), out);
      wake = Settle(node, conn, out);
    }
    Flush(node, conn, out, wake);
    written += n;
  } while (written < data.size());
  return {static_cast<int>(written), {}};
}

}  // namespace proto
