/*
 * Ties the TCP node to its event loop and keeps its socket table. Stack::Start builds the node and
 * registers it with the IP stack, whose TCP packets then go to TCPPacketHandler. Closed
 * connections stay in the table until a periodic sweep removes them and releases their ports. The
 * listing calls at the end gather their answers through OnLoop, because the table and the
 * connections belong to the network loop.
 */
#include "tcp/node_info.hpp"

#include <chrono>
#include <map>

#include "ip/stack.hpp"
#include "tcp/state.hpp"
#include "util/netaddr.hpp"
#include "util/text.hpp"

namespace tcp {

namespace {
constexpr std::chrono::seconds kRefreshInterval{1};
constexpr std::uint8_t kProtocolTCP = 6;
}  // namespace

NodeInfo::NodeInfo(ip::IPStack* api, const util::TimeSource& time) : Api(api), Loop(nullptr) {
  if (api != nullptr) {
    Loop = &api->Loop();
  } else {
    // Only tests run without an IP layer; a loop that cannot be made fails the test (throws).
    own_loop_ = util::EventLoop::Open(time).value();
    own_loop_->Start();
    Loop = own_loop_.get();
  }
  // Needs Loop, so it follows both branches above.
  isn_clock_ = ISNClock(Loop->Now());
}

std::unique_ptr<NodeInfo> MakeNodeInfo(ip::IPStack* api) {
  return std::make_unique<NodeInfo>(api);
}

util::Result<std::unique_ptr<Stack>> Stack::Start(ip::IPStack& ip) {
  // Checked before anything is built, so a failure returns the error with no handler registered.
  if (util::Result<void> drawn = tcp::CheckISNSecret(); !drawn) {
    return util::Unexpected(drawn.error());
  }
  return std::unique_ptr<Stack>(new Stack(ip));
}

Stack::Stack(ip::IPStack& ip) : node_(tcp::MakeNodeInfo(&ip)) {
  // The handler holds a plain pointer and does not keep the node alive: node_ has to outlast every
  // packet the IP stack may still deliver.
  ip.RegisterHandler(kProtocolTCP, [node = node_.get()](ip::IPPacket& packet) {
    node->TCPPacketHandler(packet);
    return util::Result<void>();
  });
}

std::optional<std::uint16_t> NodeInfo::GetNewPort() {
  // A listening port is skipped so that a connection to the node's own listener never has the
  // same four numbers from both ends.
  return ports_.Take([this](std::uint16_t port) { return table_.IsPortBound(port); });
}

std::uint32_t NodeInfo::IsnFor(const tcp::SocketIdentifier& id) const {
  return isn_clock_.ISN(Loop->Now(), id.LocalIPAddress, id.LocalPort, id.RemoteIPAddress,
                        id.RemotePort);
}

void NodeInfo::RemoveConnection(const std::shared_ptr<VTCPConn>& conn) {
  table_.RemoveConn(conn);
  ports_.ReleaseOwned(conn->Identifier().LocalPort, conn->SID);
}

int NodeInfo::RefreshSocketTableOnce() {
  // Gathered first because RemoveConnection changes the table, which must not happen while the
  // loop walks it. The copied pointers also keep each connection alive while its identifier is
  // read after it has left the table.
  std::vector<std::shared_ptr<tcp::VTCPConn>> closed;
  for (const auto& [sid, conn] : table_.SockTable) {
    if (conn->State() == tcp::SocketState::Closed) closed.push_back(conn);
  }
  for (const auto& conn : closed) RemoveConnection(conn);
  return static_cast<int>(closed.size());
}

// Sets itself up again for as long as the table holds a connection, so one that closes 0.3 s after
// a sweep goes about 0.7 s later, with the next.
void NodeInfo::Sweep() {
  RefreshSocketTableOnce();
  if (!table_.SockTable.empty()) {
    Loop->After(kRefreshInterval, [this] { Sweep(); });
  } else {
    refresh_armed_ = false;  // an idle node sleeps until its next connection
  }
}

void NodeInfo::KeepSocketTableRefreshed() {
  // One chain of sweeps at a time: the flag stays set from the first timer until a sweep finds the
  // table empty, and calls in between add no second timer.
  if (refresh_armed_) return;
  refresh_armed_ = true;
  Loop->After(kRefreshInterval, [this] { Sweep(); });
}

std::vector<SocketRow> NodeInfo::SocketRows() {
  return OnLoop([this] {
    std::map<std::uint16_t, SocketRow> rows;  // ordered by SID
    for (const auto& listener : table_.Listeners()) {
      SocketRow& row = rows[listener->SID];
      row.SID = listener->SID;
      row.LocalPort = listener->LocalPort;
      row.Listening = true;
    }
    for (const auto& [sid, c] : table_.SockTable) {
      const SocketIdentifier& id = c->Identifier();
      rows[sid] = {sid,           util::Addr::V4(id.LocalIPAddress),
                   id.LocalPort,  util::Addr::V4(id.RemoteIPAddress),
                   id.RemotePort, false,
                   c->State()};
    }
    std::vector<SocketRow> all;
    for (const auto& [sid, row] : rows) all.push_back(row);
    return all;
  });
}

SocketView NodeInfo::Inspect(std::optional<std::uint16_t> sid) {
  // Without a SID the answer is an empty view, and the loop is not asked.
  if (!sid) return {};
  return OnLoop([&] {
    SocketView view;
    view.Listener = table_.FindListener(*sid);
    view.Conn = table_.FindConn(*sid);
    // State and the two closed flags are read in the same turn of the loop as the lookup, so they
    // belong to one moment; without a connection they keep their defaults.
    if (view.Conn) {
      view.State = view.Conn->State();
      view.ReadClosed = view.Conn->M.ReadClosed();
      view.WriteClosed = view.Conn->M.WriteClosed();
    }
    return view;
  });
}

// One text line per connection, in SID order; listeners are left out. After the state come bytes
// acknowledged, bytes received, congestion window, smoothed round trip in microseconds and
// segments resent. The 64-bit counters are cast because %llu demands exactly unsigned long long.
std::string NodeInfo::SocketGauges() {
  return OnLoop([this] {
    std::map<std::uint16_t, std::string> rows;
    for (const auto& [sid, c] : table_.SockTable) {
      const auto& id = c->Identifier();
      const VTCPConn::Gauges& s = c->Shown;
      rows[sid] =
          util::Sprintf("sock %d %s:%d %s:%d %s %llu %llu %u %u %llu\n", sid,
                        util::Addr::V4(id.LocalIPAddress).String().c_str(), id.LocalPort,
                        util::Addr::V4(id.RemoteIPAddress).String().c_str(), id.RemotePort,
                        tcp::StateName(c->State()), static_cast<unsigned long long>(s.BytesAcked),
                        static_cast<unsigned long long>(s.BytesReceived), s.Cwnd, s.SrttMicros,
                        static_cast<unsigned long long>(s.Resends));
    }
    std::string out;
    for (const auto& [sid, row] : rows) out += row;
    return out;
  });
}

}  // namespace tcp
