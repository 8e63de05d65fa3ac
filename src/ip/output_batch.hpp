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

#include "util/datagram_batch.hpp"
#include "wire/ipv4_header.hpp"

namespace ip {

class Interface;

class OutputBatch {
 public:
  // Queues one datagram (header and payload, written as one; the header may be empty when the
  // payload holds the whole datagram). `keep` owns the payload's bytes; when it is null the
  // batch keeps a copy of them.
  void Add(Interface& iface, const sockaddr_in& dest, std::span<const std::uint8_t> header,
           std::span<const std::uint8_t> payload, std::shared_ptr<const void> keep);
  // Writes everything queued, per interface in the order queued. A datagram the kernel
  // refuses is logged and dropped, as a single send would be.
  void Flush();
  bool Empty() const { return queued_.empty(); }

 private:
  struct Queued {
    Interface* Iface;
    sockaddr_in Dest;
    std::array<std::uint8_t, wire::kIpv4MaxHeaderLen> Header;
    std::size_t HeaderLen;
    std::span<const std::uint8_t> Payload;
    std::shared_ptr<const void> Keep;
    std::size_t Size() const { return HeaderLen + Payload.size(); }
  };
  // Datagrams [First, First + Count) of a run, sent as one message; with Count > 1 the kernel
  // cuts it into datagrams of `Segment` bytes.
  struct Message {
    std::size_t First;
    std::size_t Count;
    std::size_t Segment;
  };
  void SendAll(Interface& iface, std::span<Queued*> run);
  void Group(const Interface& iface, std::span<Queued*> run);
  void SendOneByOne(Interface& iface, std::span<Queued*> datagrams);
  static void AddDatagram(util::DatagramBatch& batch, const Queued& q);

  std::vector<Queued> queued_;
  // Scratch of Flush.
  std::vector<Queued*> run_;
  std::vector<Message> messages_;
  util::DatagramBatch out_;
  util::DatagramBatch single_;  // a refused message's datagrams, one per message
};

}  // namespace ip
