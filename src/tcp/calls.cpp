// The socket calls of other threads: each posts its work to the loop (calls.hpp).
#include "tcp/calls.hpp"

#include <algorithm>
#include <cassert>

#include "ip/stack.hpp"
#include "tcp/errors.hpp"
#include "util/clock.hpp"
#include "util/netaddr.hpp"

namespace tcp {

namespace {

void OpenMachine(tcp::Machine& m, util::Clock::time_point now, tcp::Outbox& out) {
  m.Open(now, out);
}

// A writer waiting for room is woken once a quarter of the buffer is free, not for every
// acknowledgement.
constexpr std::uint32_t kWriteLowWater = tcp::kDefaultSendBufferSize / 4;

// Owns the step while it waits among the connection's waiters; gone once the step is done.
bool RunServed(void* context) {
  auto* step = static_cast<std::function<bool()>*>(context);
  if (!(*step)()) return false;
  delete step;
  return true;
}

// One try of a read, on the loop: false while nothing is unread and more may come.
bool TryRead(tcp::NodeInfo& node, const std::shared_ptr<VTCPConn>& conn,
             std::span<std::uint8_t> buffer, util::Result<int>& result) {
  const tcp::Machine& m = conn->M;
  if (m.UnreadBytes() == 0 && !m.InputEnded() && !m.WasReset()) return false;
  if (m.WasReset()) {
    result = util::Unexpected(ErrConnectionReset);
  } else if (m.TimedOut()) {
    result = util::Unexpected(ErrConnectionTimedOut);
  } else if (m.UnreadBytes() == 0) {
    result = util::Unexpected(ErrEOF);
  } else {
    result = static_cast<int>(node.Drive(conn, [&](tcp::Machine& mm, util::Clock::time_point,
                                                   Outbox& out) { return mm.Read(buffer, out); }));
  }
  return true;
}

// A write under way: what went into the send buffer, and how it ended.
struct Writing {
  std::size_t Written = 0;
  bool Stopped = false;  // the connection stopped sending
  bool Reset = false;    // ... because of the peer's reset
  util::Result<int> Result() const {
    if (Stopped && Written == 0) {
      return util::Unexpected(Reset ? ErrConnectionReset : ErrConnectionClosed);
    }
    return static_cast<int>(Written);
  }
};

// One try of a write, on the loop: writes as the room frees up, so the send buffer never runs
// dry while the writer waits for all of it to be acknowledged. False while it waits for room.
bool TryWrite(tcp::NodeInfo& node, const std::shared_ptr<VTCPConn>& conn,
              std::span<const std::uint8_t> data, Writing& w) {
  const tcp::Machine& m = conn->M;
  do {
    const auto wanted = static_cast<std::uint32_t>(
        std::min<std::size_t>(data.size() - w.Written, tcp::kDefaultSendBufferSize));
    const std::uint32_t enough = std::min(wanted, kWriteLowWater);
    if (m.OutputOpen() && m.FreeSendRoom() < enough) return false;  // waits for room
    if (!m.OutputOpen()) {
      w.Stopped = true;
      w.Reset = m.WasReset();
      return true;
    }
    w.Written += node.Drive(conn, [&](tcp::Machine& mm, util::Clock::time_point now, Outbox& out) {
      return mm.Write(data.subspan(w.Written, wanted), now, out);
    });
  } while (w.Written < data.size());
  return true;
}

// Runs check on the socket sid names and then, when it lets the call go on, attempt(conn) until
// it returns true: all in the call's one posted step, waiting among the connection's waiters.
template <class T, class Attempt>
Checked<T> AwaitChecked(tcp::NodeInfo& node, std::optional<std::uint16_t> sid, SocketCheck check,
                        Attempt&& attempt) {
  Checked<T> out;
  bool checked = false;
  node.AwaitFound(out.Conn, [&] {
    if (!checked) {
      checked = true;
      const SocketView socket = node.Inspect(sid);
      out.Refused = check(socket);
      if (out.Refused != nullptr) return true;
      assert(socket.Conn != nullptr);  // a check lets a call go on only on a connection
      out.Conn = socket.Conn;
    }
    return attempt(out.Conn);
  });
  return out;
}

// What VAccept returns for a client whose handshake ended.
util::Result<std::shared_ptr<VTCPConn>> Accepted(const VTCPListener::Ended& ended) {
  switch (ended.How) {
    case OpenOutcome::Established:
      return ended.Conn;
    case OpenOutcome::Reset:
      return util::Unexpected(ErrConnectionReset);
    default:
      return util::Unexpected(ErrDestHostUnreachable);
  }
}

}  // namespace

util::Result<std::shared_ptr<VTCPListener>> VListen(std::uint16_t port, tcp::NodeInfo& node) {
  return node.OnLoop([&]() -> util::Result<std::shared_ptr<VTCPListener>> {
    if (node.Table().IsPortBound(port)) return util::Unexpected(ErrPortInUse);
    auto listener = std::make_shared<VTCPListener>(node.Table().GetNewSID(), port);
    node.Table().AddListener(listener);
    return listener;
  });
}

util::Result<std::shared_ptr<VTCPConn>> VAccept(tcp::NodeInfo& node,
                                                const std::shared_ptr<VTCPListener>& listener) {
  std::optional<VTCPListener::Ended> ended;
  bool closed = false;
  node.Await(listener, [&] {
    closed = listener->Closed();
    if (!closed) ended = listener->TakeEnded();
    return closed || ended.has_value();
  });
  if (closed) return util::Unexpected(ErrConnectionClosed);
  return Accepted(*ended);
}

std::vector<util::Result<std::shared_ptr<VTCPConn>>> VAcceptEach(
    tcp::NodeInfo& node, const std::shared_ptr<VTCPListener>& listener) {
  std::vector<util::Result<std::shared_ptr<VTCPConn>>> accepted;
  node.Await(listener, [&] {
    if (listener->Closed()) {
      accepted.push_back(util::Unexpected(ErrConnectionClosed));
      return true;
    }
    while (std::optional<VTCPListener::Ended> ended = listener->TakeEnded()) {
      accepted.push_back(Accepted(*ended));
    }
    return !accepted.empty();
  });
  return accepted;
}

util::Result<std::uint16_t> VConnect(const std::string& address, std::uint16_t port,
                                     tcp::NodeInfo& node, std::optional<Profile> profile,
                                     std::optional<CongestionControl> cc) {
  const util::Result<util::Addr> dest = util::Addr::Parse(address);
  if (!dest) return util::Unexpected(ErrNoRouteToHost);
  const util::Addr dst = dest->Unmap();
  // The route, the port, the table and the handshake's end, all in one step on the loop.
  util::Result<std::uint16_t> result = 0;
  std::shared_ptr<VTCPConn> conn;
  node.AwaitFound(conn, [&] {
    if (!conn) {
      // Without a route the source stays 0.0.0.0; the handshake then fails on its schedule.
      util::Addr source = util::Addr::V4(0);
      if (node.Api != nullptr) source = node.Api->GetSourceAddrForDest(*dest).value_or(source);
      const util::Addr src = source.Unmap();
      const std::optional<std::uint16_t> local_port = node.GetNewPort();
      if (!local_port) {
        result = util::Unexpected(ErrNoFreePort);
        return true;
      }
      if (!src.Is4() || !dst.Is4()) {
        node.Ports().Release(*local_port);
        result = util::Unexpected(!src.Is4() ? ErrInvalidIPAddress : ErrNoRouteToHost);
        return true;
      }
      const std::uint16_t sid = node.Table().GetNewSID();
      node.Ports().SetOwner(*local_port, sid);
      const tcp::SocketIdentifier id{src.V4Int(), *local_port, dst.V4Int(), port};
      conn = std::make_shared<VTCPConn>(sid, id, node.IsnFor(id), std::nullopt, tcp::PeerDialect{},
                                        profile.value_or(node.Defaults.DefaultProfile));
      conn->M.SetCongestionControl(cc.value_or(node.Defaults.Congestion));
      node.Table().AddConn(conn);
      node.Drive(conn, OpenMachine);
    }
    const OpenOutcome outcome = conn->M.Outcome();
    if (outcome == OpenOutcome::Pending) return false;
    if (outcome == OpenOutcome::Established) {
      result = conn->SID;
      return true;
    }
    node.RemoveConnection(conn);
    if (outcome == OpenOutcome::Refused) {
      result = util::Unexpected(ErrConnectionRefused);
    } else if (conn->M.Data().HeardInOpening) {
      // A peer that said nothing at all may have no such port (a node drops such a SYN without
      // a word) or may not have heard us; one that answered, but never completed the
      // handshake, has the port.
      result = util::Unexpected(ErrConnectionTimedOut);
    } else {
      result = util::Unexpected(ErrDestPortNotExist);
    }
    return true;
  });
  return result;
}

util::Result<int> VRead(tcp::NodeInfo& node, const std::shared_ptr<VTCPConn>& conn,
                        std::span<std::uint8_t> buffer) {
  util::Result<int> result = 0;
  node.Await(conn, [&] { return TryRead(node, conn, buffer, result); });
  return result;
}

Checked<util::Result<int>> VRead(tcp::NodeInfo& node, std::optional<std::uint16_t> sid,
                                 SocketCheck check, std::span<std::uint8_t> buffer) {
  util::Result<int> result = 0;
  Checked<util::Result<int>> read = AwaitChecked<util::Result<int>>(
      node, sid, check,
      [&](const std::shared_ptr<VTCPConn>& conn) { return TryRead(node, conn, buffer, result); });
  read.Result = result;
  return read;
}

util::Result<int> VWrite(tcp::NodeInfo& node, const std::shared_ptr<VTCPConn>& conn,
                         std::span<const std::uint8_t> data) {
  Writing w;
  node.Await(conn, [&] { return TryWrite(node, conn, data, w); });
  return w.Result();
}

Checked<util::Result<int>> VWrite(tcp::NodeInfo& node, std::optional<std::uint16_t> sid,
                                  SocketCheck check, std::span<const std::uint8_t> data) {
  Writing w;
  Checked<util::Result<int>> written = AwaitChecked<util::Result<int>>(
      node, sid, check,
      [&](const std::shared_ptr<VTCPConn>& conn) { return TryWrite(node, conn, data, w); });
  written.Result = w.Result();
  return written;
}

void ServeOnLoop([[maybe_unused]] tcp::NodeInfo& node, const std::shared_ptr<VTCPConn>& conn,
                 std::function<bool()> step) {
  assert(node.Loop->InLoop());
  if (step()) return;
  conn->Waiters.push_back(
      VTCPConn::Waiter{RunServed, new std::function<bool()>(std::move(step)), nullptr});
}

void VShutdown(tcp::NodeInfo& node, const std::shared_ptr<VTCPConn>& conn, int direction) {
  node.Drive(conn, [direction](tcp::Machine& m, util::Clock::time_point now, tcp::Outbox& out) {
    m.Shutdown(direction, now, out);
  });
}

void VCloseConn(tcp::NodeInfo& node, const std::shared_ptr<VTCPConn>& conn) {
  node.Drive(conn, [](tcp::Machine& m, util::Clock::time_point now, tcp::Outbox& out) {
    const bool read_open = !m.ReadClosed();
    const bool write_open = !m.WriteClosed();
    if (read_open && write_open) {
      m.Shutdown(kShutdownBoth, now, out);
    } else if (read_open) {
      m.Shutdown(kShutdownRead, now, out);
    } else if (write_open) {
      m.Shutdown(kShutdownWrite, now, out);
    }
  });
}

void AbortOpening(tcp::NodeInfo& node, const std::shared_ptr<VTCPConn>& conn) {
  node.OnLoop([&] {
    node.Drive(conn,
               [](tcp::Machine& m, util::Clock::time_point, tcp::Outbox& out) { m.Abort(out); });
    node.RemoveConnection(conn);
  });
}

void ResetConnection(tcp::NodeInfo& node, const std::shared_ptr<VTCPConn>& conn) {
  node.OnLoop([&] {
    node.Drive(conn,
               [](tcp::Machine& m, util::Clock::time_point, tcp::Outbox& out) { m.Reset(out); });
    node.RemoveConnection(conn);
  });
}

void StopAdmitting(tcp::NodeInfo& node, const std::shared_ptr<tcp::VTCPListener>& l) {
  node.OnLoop([&] {
    for (const std::shared_ptr<VTCPConn>& conn : l->StopAdmitting()) ResetConnection(node, conn);
  });
}

void CloseListener(tcp::NodeInfo& node, const std::shared_ptr<tcp::VTCPListener>& l) {
  node.OnLoop([&] {
    for (const std::shared_ptr<VTCPConn>& conn : l->Close()) ResetConnection(node, conn);
    node.Table().RemoveListener(l->SID);
    // The accepts waiting on it end.
    if (!l->Waiters.empty()) node.Loop->Defer([&node, l] { node.RetryWaiters(l->Waiters); });
  });
}

}  // namespace tcp
