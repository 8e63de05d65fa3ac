#pragma once
// The node's IP layer: interfaces, the forwarding table, local delivery by protocol.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "ipstack/forwarding.hpp"
#include "ipstack/interface.hpp"
#include "ipstack/ip.hpp"
#include "ipstack/lnxconfig.hpp"
#include "ipstack/prefix_index.hpp"
#include "util/error.hpp"
#include "util/netaddr.hpp"
#include "util/result.hpp"

namespace ipstack {

class IPStack;

// A protocol handler for the packets delivered to the node (the arrival interface is the
// packet's FromInterface; none for a packet the node sent itself). The stack ignores the
// result.
using PacketHandler = std::function<util::Result<void>(IPPacket&)>;

inline constexpr std::uint8_t kDefaultTTL = 32;

class IPStack {
 public:
  // Builds the stack, binds every interface (a failure ends the process with status 1) and
  // starts one reader task per interface. Returns once every reader has logged its start, so
  // the start-up records come out in configuration order.
  static std::unique_ptr<IPStack> Initialize(const IPConfig& config);

  // The send calls return the bytes sent (header included). They read `data` during the call
  // only; the stack copies it when it must hold the packet longer.
  //
  // Sends with TTL `ttl`; the source is the outgoing interface's address.
  util::Result<int> Send(util::Addr destination, int protocol, std::uint8_t ttl,
                         std::span<const std::uint8_t> data);
  // Send with TTL kDefaultTTL.
  util::Result<int> Send(util::Addr destination, int protocol, std::span<const std::uint8_t> data);
  // Sends with TTL kDefaultTTL and keeps `source` as the packet's source: an answer leaves from
  // the address its request was sent to, an error from the interface a datagram arrived on.
  util::Result<int> SendWithSource(util::Addr source, util::Addr destination, int protocol,
                                   std::span<const std::uint8_t> data);
  util::Result<util::Addr> GetSourceAddrForDest(util::Addr destination);
  // Tells the source of an arrived datagram dropped here that its destination is unreachable
  // (ICMP type 3 with `code`), under the same rules as every ICMP error of the node.
  void SendDestinationUnreachable(const IPPacket& dropped, std::uint8_t code);
  void RegisterHandler(std::uint8_t protocol, PacketHandler handler);
  bool IsLocalIP(const util::Addr& addr) const;

  util::Result<void> EnableInterface(const std::string& name);
  util::Result<void> DisableInterface(const std::string& name);

  void PrintInterfaces();
  void PrintNeighbors();
  void PrintRoutes();

  // Replaces the learned routes (type Rip) of the forwarding table. A learned route whose prefix
  // has a local or static route is not installed: local routes win over static ones, static
  // over learned.
  void SetLearnedRoutes(std::vector<FwdEntry> routes);
  // Called after every `up` or `down` of an interface, on the task that made the change.
  void AddInterfaceObserver(std::function<void(Interface&, bool enabled)> observer);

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
  util::Result<Route> lookupRoute(const util::Addr& destination) const;

 private:
  IPStack();
  // Routes and emits one packet (local delivery on the calling task).
  util::Result<int> sendPacket(IPPacket& packet);
  util::Result<Interface*> getInterfaceByName(const std::string& name) const;
  // Decrements the TTL, then hands the packet to its protocol's handler when it is for this
  // node, or forwards it.
  void handlePacket(IPPacket& packet);
  util::Result<void> setInterfaceEnabled(const std::string& name, bool enabled);
  // Handles `packet` as input on the calling task, then every packet that the handling sent to
  // the node's own addresses (the loopback queue), in order.
  void handleInput(IPPacket& packet);
  // Tells the source of a datagram dropped for its TTL (ICMP time exceeded).
  void sendTimeExceeded(const IPPacket& dropped);
  // Sends ICMP error `type`/`code` about `dropped`, unless the datagram was made here, is an
  // ICMP error itself, went to a group or comes from no single host.
  void sendIcmpError(const IPPacket& dropped, std::uint8_t type, std::uint8_t code);
  // The forwarding table the calling task reads: the published snapshot, cached per task.
  const ForwardingSnapshot& currentTable() const;
  std::shared_ptr<const ForwardingSnapshot> publishedTable() const;
  // Builds the table from the fixed routes and the learned ones and publishes it.
  void publishTable();

  std::vector<std::unique_ptr<Interface>> interfaces;
  // The forwarding table is an immutable snapshot: writers (under tableWriteMtx_) build a new
  // one and publish it whole. tableVersion_ changes with every publication; a reader takes
  // publishMtx_ to copy the snapshot only when the version moved, so forwarding reads the
  // table without a lock.
  mutable std::mutex publishMtx_;  // over forwardingTable_ and the changes of tableVersion_
  std::shared_ptr<const ForwardingSnapshot> forwardingTable_;
  std::atomic<std::uint64_t> tableVersion_{0};
  const std::uint64_t stackId_;
  std::mutex tableWriteMtx_;
  ForwardingTable fixedRoutes_;          // local and static routes, fixed after Initialize
  std::vector<FwdEntry> learnedRoutes_;  // under tableWriteMtx_
  std::mutex observersMtx_;
  std::vector<std::function<void(Interface&, bool)>> interfaceObservers_;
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
