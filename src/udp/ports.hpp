#pragma once
// UDP in the node: the protocol-17 handler and the table of bound ports. A datagram to a port
// nobody holds is answered with ICMP port unreachable.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>

#include "ip/stack.hpp"
#include "util/error.hpp"
#include "util/netaddr.hpp"
#include "util/result.hpp"

namespace udp {

// One arrived datagram, as its receiver sees it. Payload is valid during the call only.
struct Arrival {
  util::Addr Src;
  util::Addr Dst;
  std::uint16_t SrcPort = 0;
  std::uint16_t DstPort = 0;
  ip::Interface* From = nullptr;  // the arriving interface; none for the node's own sends
  std::span<const std::uint8_t> Payload;
};

// Called on the network loop, which handles the arrival; must not block.
using Receiver = std::function<void(const Arrival&)>;

enum class ErrorCode { PortInUse };
extern const util::Error ErrPortInUse;  // "port already in use"

class Ports {
 public:
  // Registers the protocol-17 handler on `stack`. The Ports must outlive the stack's loop.
  explicit Ports(ip::IPStack& stack);
  Ports(const Ports&) = delete;
  Ports& operator=(const Ports&) = delete;

  util::Result<void> Bind(std::uint16_t port, Receiver receiver);

  // Sends one datagram from `src_port` to `dst`:`dst_port`, with the address of the interface the
  // route to `dst` leaves as its source.
  util::Result<void> SendTo(std::uint16_t src_port, const util::Addr& dst, std::uint16_t dst_port,
                            std::span<const std::uint8_t> payload);

 private:
  void Handle(ip::IPPacket& packet);

  ip::IPStack& stack_;
  std::mutex mtx_;  // over bound_; never held while a receiver runs
  std::unordered_map<std::uint16_t, std::shared_ptr<const Receiver>> bound_;
};

}  // namespace udp
