#pragma once
// The TCP node context that every TCP task and command receives, and the rows of the socket
// listing.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "tcp/ephemeral_ports.hpp"
#include "tcp/profile.hpp"
#include "tcp/send_request.hpp"
#include "tcp/table.hpp"
#include "util/event_loop.hpp"
#include "util/netaddr.hpp"

namespace ip {
class IPStack;
}

namespace tcp {

// One row of the socket listing: a listener (its addresses 0.0.0.0, remote port 0, Listening
// set) or a connection.
struct SocketRow {
  std::uint16_t SID = 0;
  util::Addr LocalAddr = util::Addr::V4(0);
  std::uint16_t LocalPort = 0;
  util::Addr RemoteAddr = util::Addr::V4(0);
  std::uint16_t RemotePort = 0;
  bool Listening = false;
  SocketState State = SocketState::Closed;  // a connection's
};

// What the shell checks of a socket before a call: the record a SID names, taken on the loop
// with its state in one query.
struct SocketView {
  std::shared_ptr<VTCPConn> Conn;          // the connection with the SID, if any
  std::shared_ptr<VTCPListener> Listener;  // the listener with the SID, if any
  SocketState State = SocketState::Closed;
  bool ReadClosed = false;
  bool WriteClosed = false;
};

struct NodeInfo {
  // Runs on api's network loop; without an IP layer (tests) on a loop of its own, on `time`.
  explicit NodeInfo(ip::IPStack* api, const util::TimeSource& time = util::SystemTime());
  NodeInfo(const NodeInfo&) = delete;
  NodeInfo& operator=(const NodeInfo&) = delete;

  ip::IPStack* Api;       // null in tests that run without an IP layer
  util::EventLoop* Loop;  // where the connections run and their deadlines fire
  tcp::SocketTable SocketTable;
  tcp::EphemeralPorts EphemeralPorts;
  // The profile and congestion control of connections whose opener names none (set at start).
  tcp::TcpDefaults Defaults;
  // Hears what connections report (retries, closes, give-ups); the shell turns it into texts.
  // Called on the network loop; must not wait.
  std::function<void(const tcp::Event&)> ReportEvent;
  // When set, segments go here instead of the IP layer (tests without an IP layer).
  std::function<void(tcp::SendPacketRequest)> OutputForTests;

  // On the loop: the connections with work for the end of the turn (an acknowledgement owed,
  // waiting calls to try again), each once, in the order first touched (the driver's).
  std::vector<std::shared_ptr<tcp::VTCPConn>> Touched;
  // On the loop: the sweep for closed connections is pending (only while there are some).
  bool RefreshArmed = false;

  // Every listener and connection in ascending SID order, taken on the loop.
  std::vector<SocketRow> SocketRows();
  // The socket `sid` names (none for no SID), taken on the loop.
  SocketView Inspect(std::optional<std::uint16_t> sid);
  // One line per connection for watchers, in SID order, taken on the loop:
  //   sock SID LADDR:LPORT RADDR:RPORT STATE BYTES_ACKED BYTES_RECEIVED CWND SRTT_MICROS RESENDS
  std::string SocketGauges();

 private:
  std::unique_ptr<util::EventLoop> own_loop_;  // last: stopped before the rest goes
};

std::unique_ptr<NodeInfo> MakeNodeInfo(ip::IPStack* api);

}  // namespace tcp
