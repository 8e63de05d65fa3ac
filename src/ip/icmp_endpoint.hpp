#pragma once
// The node's own ICMP: answers echo requests, hands echo replies and the errors about the
// node's own echo requests to the conversation (ping, traceroute) that sent them, and tells the
// errors about the node's other traffic (TCP segments, test packets) as warning records.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>

#include "util/clock.hpp"
#include "util/netaddr.hpp"
#include "util/result.hpp"

namespace ip {

class IPStack;
struct IPPacket;

// The text ping prints for an ICMP error of `type` and `code` ("Time to live exceeded",
// "Destination Net Unreachable", ...).
std::string IcmpErrorText(std::uint8_t type, std::uint8_t code);

// An answer to one of the node's echo requests: the reply itself, or an error about it.
struct IcmpAnswer {
  bool IsReply = false;
  util::Addr From;  // the source of the reply or of the error
  std::uint8_t Type = 0;
  std::uint8_t Code = 0;
  std::uint16_t Seq = 0;
  int Ttl = 0;            // the answer's TTL as it arrived here
  std::size_t Bytes = 0;  // the ICMP message's length (header and data) of a reply
  util::Clock::time_point At;
};

class IcmpEndpoint {
 public:
  using Listener = std::function<void(const IcmpAnswer&)>;

  // Registers the protocol-1 handler on `stack`, which must outlive the endpoint. TCP segments
  // leave with TTL `tcp_ttl`; their time exceeded says the path is longer than that.
  IcmpEndpoint(IPStack& stack, std::uint8_t tcp_ttl);
  IcmpEndpoint(const IcmpEndpoint&) = delete;
  IcmpEndpoint& operator=(const IcmpEndpoint&) = delete;

  // On the loop: an echo identifier of its own for a conversation; the answers to its requests
  // go to `listener` until Close.
  std::uint16_t Open(Listener listener);
  void Close(std::uint16_t id);
  // On the loop: an echo request of `data_len` bytes of data with TTL `ttl`. The bytes sent,
  // or the IP layer's error.
  util::Result<int> SendEcho(util::Addr destination, std::uint16_t id, std::uint16_t seq,
                             std::uint8_t ttl, std::size_t data_len);

 private:
  void Handle(IPPacket& packet);
  void TakeError(const IPPacket& packet);
  // A warning record about an error for traffic nobody waits on; one per destination, type
  // and protocol every kWarnEvery, so a flood of segments into a loop says it once.
  void Warn(const IPPacket& error, std::uint8_t type, std::uint8_t code, int protocol,
            const util::Addr& destination, int ttl, std::uint16_t port);

  IPStack& stack_;
  const std::uint8_t tcp_ttl_;
  std::unordered_map<std::uint16_t, Listener> listeners_;
  std::uint16_t next_id_;
  std::map<std::pair<util::Addr, int>, util::Clock::time_point> warned_;
};

}  // namespace ip
