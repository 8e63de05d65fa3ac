#pragma once
// The node's IP layer: interfaces, a fixed forwarding table, local delivery by protocol.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ipstack/forwarding.hpp"
#include "ipstack/interface.hpp"
#include "ipstack/ip.hpp"
#include "ipstack/lnxconfig.hpp"
#include "util/error.hpp"
#include "util/netaddr.hpp"

namespace ipstack {

class IPStack;

// A protocol handler: the stack passes no interface (nullptr) and ignores the result.
using PacketHandler = std::function<util::Error(Interface*, IPPacket&)>;

inline constexpr std::uint8_t kDefaultTTL = 32;

class IPStack {
 public:
  // Builds the stack, binds every interface (a failure ends the process with status 1) and
  // starts one reader task per interface. Returns once every reader has logged its start, so
  // the start-up records come out in configuration order.
  static std::pair<std::unique_ptr<IPStack>, util::Error> Initialize(const IPConfig& config);

  std::pair<int, util::Error> SendFrom(util::Addr source, util::Addr destination, int protocol,
                                       std::uint8_t ttl, std::vector<std::uint8_t> data);
  std::pair<int, util::Error> Send(util::Addr destination, int protocol,
                                   std::vector<std::uint8_t> data);
  // Sends with TTL kDefaultTTL and keeps `source` as the packet's source: an answer leaves from
  // the address its request was sent to, an error from the interface a datagram arrived on.
  std::pair<int, util::Error> SendWithSource(util::Addr source, util::Addr destination,
                                             int protocol, std::vector<std::uint8_t> data);
  std::pair<util::Addr, util::Error> GetSourceAddrForDest(util::Addr destination);
  void RegisterHandler(std::uint8_t protocol, PacketHandler handler);
  bool IsLocalIP(const util::Addr& addr) const;
  void HandlePacket(IPPacket& packet);

  util::Error EnableInterface(const std::string& name);
  util::Error DisableInterface(const std::string& name);

  void PrintInterfaces();
  void PrintNeighbors();
  void PrintRoutes();

  // --- beyond the contract -------------------------------------------------------------
  // Stops the reader tasks and closes the sockets. The node itself never tears its stack down;
  // this is for tests that build stacks in-process.
  ~IPStack();
  IPStack(const IPStack&) = delete;
  IPStack& operator=(const IPStack&) = delete;

  // Handles an arriving packet on the calling task (an interface's reader). Each interface's
  // reader handles its own arrivals, independently of the others; protocol handlers guard
  // their own state. False once the stack is being torn down.
  bool DeliverInput(IPPacket& packet);

  // The interfaces in configuration order (fixed after Initialize).
  const std::vector<std::unique_ptr<Interface>>& Interfaces() const { return interfaces; }

  // Route resolution for `destination`: the outgoing interface and next hop.
  std::pair<Route, util::Error> lookupRoute(const util::Addr& destination) const;
  // Routes and emits one packet (local delivery on the calling task).
  std::pair<int, util::Error> sendPacket(IPPacket& packet);
  std::pair<Interface*, util::Error> getInterfaceByName(const std::string& name) const;

 private:
  IPStack();
  util::Error setInterfaceEnabled(const std::string& name, bool enabled);
  // Handles `packet` as input on the calling task, then every packet that the handling sent to
  // the node's own addresses (the loopback queue), in order.
  void handleInput(IPPacket& packet);
  // Tells the source of a datagram dropped for its TTL (ICMP time exceeded), unless the datagram
  // was made here, is an ICMP error itself or comes from no single host.
  void sendTimeExceeded(const IPPacket& dropped);

  std::vector<std::unique_ptr<Interface>> interfaces;
  mutable std::shared_mutex forwardingLock;
  ForwardingTable forwardingTable;
  std::unordered_map<util::Addr, bool> localAddrs;

  // Protocol handlers, looked up without a lock on every delivered packet. A registration
  // publishes a new handler object; replaced ones stay alive in handlerStore_ because a
  // delivery may still be running them.
  std::array<std::atomic<const PacketHandler*>, 256> packetHandlers{};
  std::mutex handlerStoreMtx_;
  std::vector<std::unique_ptr<const PacketHandler>> handlerStore_;

  std::atomic<bool> stopping_{false};
};

}  // namespace ipstack
