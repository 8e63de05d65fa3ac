#pragma once
// Datagrams sent while the calling task handles a batch of arrivals (util::InputBatch) leave
// together when the batch ends, with one system call per interface instead of one each.

#include <netinet/in.h>

#include <cstdint>
#include <span>

#include "util/netaddr.hpp"

namespace ipstack {

class Interface;

// Queues one datagram (header and payload, written as one) for `iface` to `to` when the calling
// task has a batch open; false (nothing queued) otherwise, and the caller sends it at once.
bool QueueForBatchEnd(Interface& iface, const util::AddrPort& to, const sockaddr_in& sa,
                      std::span<const std::uint8_t> header, std::span<const std::uint8_t> payload);

}  // namespace ipstack
