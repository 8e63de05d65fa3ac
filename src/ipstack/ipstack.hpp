#pragma once
// The node's IP layer: interfaces, a fixed forwarding table, local delivery by protocol.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ipstack/ip.hpp"
#include "ipstack/lnxconfig.hpp"
#include "util/error.hpp"
#include "util/netaddr.hpp"

namespace ipstack {

class IPStack;

// A protocol handler: the stack passes no interface (nullptr) and ignores the result.
using PacketHandler = std::function<util::Error(Interface*, IPPacket&)>;

class IPStack {
 public:
  // Builds the stack, binds every interface (a failure ends the process with status 1) and
  // starts one reader task per interface and the packet-handler task.
  static std::pair<std::unique_ptr<IPStack>, util::Error> Initialize(const IPConfig& config);

  std::pair<int, util::Error> SendFrom(util::Addr source, util::Addr destination, int protocol,
                                       std::uint8_t ttl, std::vector<std::uint8_t> data);
  std::pair<int, util::Error> Send(util::Addr destination, int protocol,
                                   std::vector<std::uint8_t> data);
  std::pair<util::Addr, util::Error> GetSourceAddrForDest(util::Addr destination);
  void RegisterHandler(std::uint8_t protocol, PacketHandler handler);
  bool IsLocalIP(const util::Addr& addr) const;
  void HandlePacket(IPPacket& packet);

  util::Error EnableInterface(const std::string& name);
  util::Error DisableInterface(const std::string& name);

  void PrintInterfaces();
  void PrintNeighbors();
  void PrintRoutes();

  // (implementation members are added by the IP layer)
};

}  // namespace ipstack
