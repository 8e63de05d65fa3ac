#include "tcp/node_info.hpp"

#include <map>

#include "ip/stack.hpp"
#include "tcp/state.hpp"
#include "util/netaddr.hpp"
#include "util/text.hpp"

namespace tcp {

namespace {
constexpr const char* kRowFormat = "%3d %10s %5d %10s %5d %12s\n";
}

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

std::string NodeInfo::PrintSocketTable() {
  std::map<std::uint16_t, std::string> rows;  // ordered by SID
  for (const auto& listener : SocketTable.Listeners()) {
    rows[listener->SID] = util::Sprintf(kRowFormat, listener->SID, "0.0.0.0", listener->LocalPort,
                                        "0.0.0.0", 0, "LISTEN");
  }
  {
    std::lock_guard<std::mutex> g(SocketTable.SockTableMtx);
    for (const auto& [sid, c] : SocketTable.SockTable) {
      const auto& id = c->Identifier();
      rows[sid] = util::Sprintf(kRowFormat, sid, util::Addr::V4(id.LocalIPAddress).String().c_str(),
                                id.LocalPort, util::Addr::V4(id.RemoteIPAddress).String().c_str(),
                                id.RemotePort, tcp::StateName(c->State()));
    }
  }
  std::string out = util::Sprintf("%3s %10s %5s %10s %5s %12s\n", "SID", "LAddr", "LPort", "RAddr",
                                  "RPort", "Status");
  for (const auto& [sid, row] : rows) out += row;
  return out;
}

std::string NodeInfo::SocketGauges() {
  std::map<std::uint16_t, std::string> rows;
  std::lock_guard<std::mutex> g(SocketTable.SockTableMtx);
  for (const auto& [sid, c] : SocketTable.SockTable) {
    const auto& id = c->Identifier();
    const VTCPConn::Gauges& s = c->Shown;
    rows[sid] = util::Sprintf(
        "sock %d %s:%d %s:%d %s %llu %llu %u %u %llu\n", sid,
        util::Addr::V4(id.LocalIPAddress).String().c_str(), id.LocalPort,
        util::Addr::V4(id.RemoteIPAddress).String().c_str(), id.RemotePort,
        tcp::StateName(c->State()),
        static_cast<unsigned long long>(s.BytesAcked.load(std::memory_order_relaxed)),
        static_cast<unsigned long long>(s.BytesReceived.load(std::memory_order_relaxed)),
        s.Cwnd.load(std::memory_order_relaxed), s.SrttMicros.load(std::memory_order_relaxed),
        static_cast<unsigned long long>(s.Resends.load(std::memory_order_relaxed)));
  }
  std::string out;
  for (const auto& [sid, row] : rows) out += row;
  return out;
}

}  // namespace tcp
