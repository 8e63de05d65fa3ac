#pragma once
// The datagrams a turn of the network loop produces (forwarded packets, acknowledgements,
// segments, answers): they leave together when the turn ends, one sendmmsg per socket instead
// of one sendmsg per datagram. A run of datagrams of one size to one neighbour leaves as one
// message that the kernel cuts into those datagrams (UDP segmentation offload): on the wire
// every datagram still holds one packet.

#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "ipv4header/ipv4header.hpp"
#include "util/datagram_batch.hpp"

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
    std::size_t Size() const { return headerLen + payload.size(); }
  };
  // Datagrams [first, first + count) of a run, sent as one message; with count > 1 the kernel
  // cuts it into datagrams of `segment` bytes.
  struct Message {
    std::size_t first;
    std::size_t count;
    std::size_t segment;
  };
  void sendAll(Interface& iface, std::span<Queued*> run);
  void group(const Interface& iface, std::span<Queued*> run);
  void sendOneByOne(Interface& iface, std::span<Queued*> datagrams);
  static void AddDatagram(util::DatagramBatch& batch, const Queued& q);

  std::vector<Queued> queued_;
  // Scratch of Flush.
  std::vector<Queued*> run_;
  std::vector<Message> messages_;
  util::DatagramBatch out_;
  util::DatagramBatch single_;  // a refused message's datagrams, one per message
};

}  // namespace ipstack
