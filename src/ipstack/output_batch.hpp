#pragma once
// Datagrams sent while an interface reader handles a batch of arrivals (forwarded packets,
// acknowledgements, segments released by an acknowledgement) leave together when the batch is
// done: one sendmmsg per socket instead of one sendmsg per datagram.

#include <netinet/in.h>

#include <cstdint>
#include <memory>
#include <span>

namespace ipstack {

class Interface;

// Queues one datagram (header and payload, written as one) for the end of the calling task's
// input batch; `keep` owns the payload's bytes (when null, the batch keeps a copy of them).
// False when no batch is open: the caller sends it itself.
bool QueueForBatch(Interface& iface, const sockaddr_in& dest, std::span<const std::uint8_t> header,
                   std::span<const std::uint8_t> payload, std::shared_ptr<const void> keep);

}  // namespace ipstack
