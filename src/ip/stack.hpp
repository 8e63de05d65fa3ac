#pragma once
// The node's IP layer: interfaces, the forwarding table, local delivery by protocol.

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "ip/forwarding.hpp"
#include "ip/interface.hpp"
#include "ip/listings.hpp"
#include "ip/lnxconfig.hpp"
#include "ip/output_batch.hpp"
#include "ip/packet.hpp"
#include "ip/prefix_index.hpp"
#include "util/error.hpp"
#include "util/event_loop.hpp"
#include "util/netaddr.hpp"
#include "util/result.hpp"

namespace ip {

class IPStack;

// A protocol handler for the packets delivered to the node (the arrival interface is the
// packet's FromInterface; none for a packet the node sent itself). The stack ignores the
// result.
using PacketHandler = std::function<util::Result<void>(IPPacket&)>;

inline constexpr std::uint8_t kDefaultTTL = 32;

class IPStack {
 public:
  // Builds the stack, binds every interface and starts the node's network loop, which reads
  // every interface. Logs each interface's start in configuration order. Fails with the first
  // interface that cannot be opened (BindError, see Interface::NewInterface) or a loop that
  // cannot be set up (util::LoopError). The loop keeps the node's time from `time` (which must
  // outlive the stack).
  static util::Result<std::unique_ptr<IPStack>> Initialize(
      const IPConfig& config, const util::TimeSource& time = util::SystemTime());

  // Everything below may be called from any thread: off the loop the call runs on the loop and
  // returns once the loop's turn that ran it has ended (what it sent has left).
  //
  // The send calls return the bytes sent (header included). They read `data` during the call
  // only; the stack copies it when it must hold the packet longer.
  //
  // Sends with TTL `ttl`; the source is the outgoing interface's address.
  util::Result<int> Send(util::Addr destination, int protocol, std::uint8_t ttl,
                         std::span<const std::uint8_t> data);
  // Send with TTL kDefaultTTL.
  util::Result<int> Send(util::Addr destination, int protocol, std::span<const std::uint8_t> data);
  // Send of bytes the stack takes over (no copy while they wait for the end of the loop's turn).
  util::Result<int> Send(util::Addr destination, int protocol, std::uint8_t ttl,
                         std::vector<std::uint8_t>&& data);
  // Send of a datagram made in place: the header is written into its headroom.
  util::Result<int> Send(util::Addr destination, int protocol, std::uint8_t ttl,
                         PacketBuffer&& data);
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

  // The listings' rows: interfaces in configuration order, the neighbours of the interfaces
  // that are up, and the forwarding table's routes taken at one moment.
  std::vector<InterfaceRow> InterfaceRows();
  std::vector<NeighborRow> NeighborRows();
  std::vector<RouteRow> RouteRows();

  // Replaces the learned routes (type Rip) of the forwarding table. A learned route whose prefix
  // has a local or static route is not installed: local routes win over static ones, static
  // over learned.
  void SetLearnedRoutes(std::vector<FwdEntry> routes);
  // Called on the loop after every `up` or `down` of an interface.
  void AddInterfaceObserver(std::function<void(Interface&, bool enabled)> observer);

  // The node's network loop: it owns the interfaces, the forwarding table, the protocol
  // handlers and the output of every turn.
  util::EventLoop& Loop() { return *loop_; }

  // --- beyond the contract -------------------------------------------------------------
  // Stops the loop and closes the sockets. The node itself never tears its stack down; this is
  // for tests that build stacks in-process.
  ~IPStack();
  IPStack(const IPStack&) = delete;
  IPStack& operator=(const IPStack&) = delete;

  // Handles an arriving packet (on the loop).
  void DeliverInput(IPPacket& packet) { HandleInput(packet); }

  // The interfaces in configuration order (fixed after Initialize).
  const std::vector<std::unique_ptr<Interface>>& Interfaces() const { return interfaces_; }

  // Route resolution for `destination`: the outgoing interface and next hop.
  util::Result<Route> LookupRoute(const util::Addr& destination);

 private:
  explicit IPStack(std::unique_ptr<util::EventLoop> loop);
  // Runs fn on the loop (at once when already there).
  template <typename Fn>
  auto OnLoop(Fn&& fn) {
    using R = decltype(fn());
    if constexpr (std::is_void_v<R>) {
      loop_->Call(fn);
    } else {
      std::optional<R> r;
      loop_->Call([&] { r.emplace(fn()); });
      return std::move(*r);
    }
  }
  // Routes and emits one packet (on the loop; a packet to the node itself goes to the loopback
  // queue).
  util::Result<int> SendPacket(IPPacket& packet);
  util::Result<Interface*> GetInterfaceByName(const std::string& name) const;
  // Decrements the TTL, then hands the packet to its protocol's handler when it is for this
  // node, or forwards it.
  void HandlePacket(IPPacket& packet);
  util::Result<void> SetInterfaceEnabled(const std::string& name, bool enabled);
  // Handles `packet` as input, then every packet that the handling sent to the node's own
  // addresses (the loopback queue), in order. Called while a packet is being handled, it
  // queues the packet behind the others instead: no handler ever runs inside another.
  void HandleInput(IPPacket& packet);
  // Tells the source of a datagram dropped for its TTL (ICMP time exceeded).
  void SendTimeExceeded(const IPPacket& dropped);
  // Sends ICMP error `type`/`code` about `dropped`, unless the datagram was made here, is an
  // ICMP error itself, went to a group or comes from no single host.
  void SendIcmpError(const IPPacket& dropped, std::uint8_t type, std::uint8_t code);
  // Builds the table from the fixed routes and the learned ones.
  void BuildTable();

  std::vector<std::unique_ptr<Interface>> interfaces_;
  std::unordered_map<util::Addr, bool> local_addrs_;
  ForwardingTable fixed_routes_;  // local and static routes, fixed after Initialize

  // Owned by the loop: touched on its thread only.
  std::vector<FwdEntry> learned_routes_;
  std::unique_ptr<const ForwardingSnapshot> table_;
  std::vector<std::function<void(Interface&, bool)>> interface_observers_;
  std::array<PacketHandler, 256> packet_handlers_{};
  OutputBatch batch_;
  // The loopback interface: its wire is this queue, read while the loop handles input.
  std::deque<IPPacket> loopback_;
  bool handling_ = false;

  // Last: stopped first when the stack goes, before anything it runs on is gone.
  std::unique_ptr<util::EventLoop> loop_;
};

}  // namespace ip
