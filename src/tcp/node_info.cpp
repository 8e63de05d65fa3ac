#include "tcp/node_info.hpp"

#include <map>

#include "ip/stack.hpp"
#include "tcp/driver.hpp"
#include "tcp/state.hpp"
#include "util/netaddr.hpp"
#include "util/text.hpp"

namespace tcp {

NodeInfo::NodeInfo(ip::IPStack* api, const util::TimeSource& time) : Api(api), Loop(nullptr) {
  if (api != nullptr) {
    Loop = &api->Loop();
  } else {
    // Only tests run without an IP layer; a loop that cannot be made fails the test (throws).
    own_loop_ = util::EventLoop::Open(time).value();
    own_loop_->Start();
    Loop = own_loop_.get();
  }
}

std::unique_ptr<NodeInfo> MakeNodeInfo(ip::IPStack* api) {
  return std::make_unique<NodeInfo>(api);
}

std::vector<SocketRow> NodeInfo::SocketRows() {
  return OnLoop(*this, [this] {
    std::map<std::uint16_t, SocketRow> rows;  // ordered by SID
    for (const auto& listener : SocketTable.Listeners()) {
      SocketRow& row = rows[listener->SID];
      row.SID = listener->SID;
      row.LocalPort = listener->LocalPort;
      row.Listening = true;
    }
    for (const auto& [sid, c] : SocketTable.SockTable) {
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
  if (!sid) return {};
  return OnLoop(*this, [&] {
    SocketView view;
    view.Listener = SocketTable.FindListener(*sid);
    view.Conn = SocketTable.FindConn(*sid);
    if (view.Conn) {
      view.State = view.Conn->State();
      view.ReadClosed = view.Conn->M.ReadClosed();
      view.WriteClosed = view.Conn->M.WriteClosed();
    }
    return view;
  });
}

std::string NodeInfo::SocketGauges() {
  return OnLoop(*this, [this] {
    std::map<std::uint16_t, std::string> rows;
    for (const auto& [sid, c] : SocketTable.SockTable) {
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
