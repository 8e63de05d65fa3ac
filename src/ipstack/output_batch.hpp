#pragma once
// The datagrams a turn of the network loop produces (forwarded packets, acknowledgements,
// segments, answers): they leave together when the turn ends, one sendmmsg per socket instead
// of one sendmsg per datagram.

#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "ipv4header/ipv4header.hpp"

namespace ipstack {

class Interface;

class OutputBatch {
 public:
  // Queues one datagram (header and payload, written as one). `keep` owns the payload's bytes;
  // when it is null the batch keeps a copy of them.
  void Add(Interface& iface, const sockaddr_in& dest, std::span<const std::uint8_t> header,
           std::span<const std::uint8_t> payload, std::shared_ptr<const void> keep);
  // Writes everything queued, per interface in the order queued. A datagram the kernel
  // refuses is logged and dropped, as a single send would be.
  void Flush();
  bool Empty() const { return queued_.empty(); }

 private:
  struct Queued {
    Interface* iface;
    sockaddr_in dest;
    std::array<std::uint8_t, ipv4header::MaxHeaderLen> header;
    std::size_t headerLen;
    std::span<const std::uint8_t> payload;
    std::shared_ptr<const void> keep;
  };
  void sendAll(Interface& iface, std::span<Queued*> run);

  std::vector<Queued> queued_;
  std::vector<Queued*> run_;  // scratch of Flush
};

}  // namespace ipstack
