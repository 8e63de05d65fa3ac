#pragma once
// The TCP node context that every TCP task and command receives, and the socket listing.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "tcp/info/ephemeral_ports.hpp"
#include "tcp/packet/send_request.hpp"
#include "tcp/socket/table.hpp"
#include "util/channel.hpp"

namespace ipstack {
class IPStack;
}

namespace info {

// Segments for the node's own addresses wait here for the IP sender task, which delivers them
// on its own thread; the room keeps a task that produces while delivering from waiting on
// itself.
inline constexpr std::size_t kSendQueueCapacity = 1024;
inline constexpr std::size_t kPrintQueueCapacity = 1000;

struct NodeInfo {
  explicit NodeInfo(ipstack::IPStack* api) : Api(api) {}
  NodeInfo(const NodeInfo&) = delete;
  NodeInfo& operator=(const NodeInfo&) = delete;

  ipstack::IPStack* Api;  // null in tests that run without an IP layer
  tcp::socket::SocketTable SocketTable;
  // Texts for standard output, written unchanged by the printer task.
  util::Chan<std::string> PrintChan{kPrintQueueCapacity};
  util::Chan<packet::SendPacketRequest> SendPacketChan{kSendQueueCapacity};
  info::EphemeralPorts EphemeralPorts;
  // Hears what connections report (retries, closes, give-ups); the shell turns it into texts.
  // Called on the engine's threads after the connection's lock is released; must not wait.
  std::function<void(const tcp::socket::Event&)> ReportEvent;
  // When set, segments go here instead of the IP layer (tests without an IP layer).
  std::function<void(packet::SendPacketRequest)> OutputForTests;

  // The whole socket listing: a header line, then one line per listener and connection in
  // ascending SID order.
  std::string PrintSocketTable();
};

std::unique_ptr<NodeInfo> MakeNodeInfo(ipstack::IPStack* api);

}  // namespace info
