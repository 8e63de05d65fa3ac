#include "tcp/data_calls.hpp"

#include <algorithm>

#include "tcp/driver.hpp"
#include "tcp/errors.hpp"

namespace tcp {

namespace {

// A writer waiting for room is woken once a quarter of the buffer is free, not for every
// acknowledgement.
constexpr std::uint32_t kWriteLowWater = tcp::kDefaultSendBufferSize / 4;

}  // namespace

util::Result<int> VRead(tcp::NodeInfo& node, const std::shared_ptr<VTCPConn>& conn,
                        std::span<std::uint8_t> buffer) {
  util::Result<int> result = 0;
  Await(node, conn, [&] {
    const tcp::Machine& m = conn->M;
    if (m.UnreadBytes() == 0 && !m.InputEnded() && !m.WasReset()) return false;
    if (m.WasReset()) {
      result = util::Unexpected(ErrConnectionReset);
    } else if (m.TimedOut()) {
      result = util::Unexpected(ErrConnectionTimedOut);
    } else if (m.UnreadBytes() == 0) {
      result = util::Unexpected(ErrEOF);
    } else {
      result = static_cast<int>(
          Drive(node, conn, [&](tcp::Machine& mm, util::Clock::time_point, Outbox& out) {
            return mm.Read(buffer, out);
          }));
    }
    return true;
  });
  return result;
}

util::Result<int> VWrite(tcp::NodeInfo& node, const std::shared_ptr<VTCPConn>& conn,
                         std::span<const std::uint8_t> data) {
  std::size_t written = 0;
  bool stopped = false;
  // Runs on the loop: writes as the room frees up, so the send buffer never runs dry while
  // the writer waits for all of it to be acknowledged.
  Await(node, conn, [&] {
    const tcp::Machine& m = conn->M;
    do {
      const auto wanted = static_cast<std::uint32_t>(
          std::min<std::size_t>(data.size() - written, tcp::kDefaultSendBufferSize));
      const std::uint32_t enough = std::min(wanted, kWriteLowWater);
      if (m.OutputOpen() && m.FreeSendRoom() < enough) return false;  // waits for room
      if (!m.OutputOpen()) {
        stopped = true;
        return true;
      }
      written += Drive(node, conn, [&](tcp::Machine& mm, util::Clock::time_point now, Outbox& out) {
        return mm.Write(data.subspan(written, wanted), now, out);
      });
    } while (written < data.size());
    return true;
  });
  if (stopped && written == 0) {
    return util::Unexpected(conn->M.WasReset() ? ErrConnectionReset : ErrConnectionClosed);
  }
  return static_cast<int>(written);
}

}  // namespace tcp
