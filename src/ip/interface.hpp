#pragma once
// One virtual link endpoint: a UDP socket bound to the configured local endpoint, the link's
// neighbours, and the up/down state. The node's network loop reads the socket and hands each
// arriving packet to the stack (IPStack::DeliverInput); sends join the loop's output batch.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>

#include "util/logging.hpp"
#include "util/netaddr.hpp"
#include "util/result.hpp"

namespace ip {

class IPStack;
class OutputBatch;

// The largest datagram a link reads; a longer one is cut to this length by the read.
inline constexpr std::size_t kMaxDatagram = 1500;

// The code of an interface that could not be opened.
enum class BindError { Failed };

class Interface {
 public:
  // A record without a socket (Conn -1); NewInterface makes the bound one.
  Interface(std::string name, util::Addr assigned_ip, util::Prefix assigned_prefix);
  ~Interface();
  Interface(const Interface&) = delete;
  Interface& operator=(const Interface&) = delete;

  // Binds a UDP socket to `bind`. A failure is a BindError::Failed whose text is the record
  // that tells why ("Error resolving address" or "Could not bind to address", with the fields
  // bindAddr and error) for the caller to log.
  static util::Result<std::unique_ptr<Interface>> NewInterface(const std::string& name,
                                                               const util::AddrPort& bind,
                                                               util::Addr assigned_ip,
                                                               util::Prefix assigned_prefix);

  // Logs the interface's start and has the stack's loop read it from now on (before the loop
  // starts).
  util::Result<void> Start(IPStack& stack);
  // Takes the datagrams queued on the socket (up to a batch) and delivers them (on the loop).
  void ReadBatch(IPStack& stack);

  // Queues one marshalled packet, in two pieces (header and payload; the header may be empty
  // when the payload holds the whole packet), for the neighbour
  // `next_hop` as one datagram in `batch`. Returns the bytes queued; 0 while the interface is
  // down; an error when `next_hop` is no neighbour on this link. `keep` owns the payload's bytes
  // until the batch is written (without it the batch keeps a copy).
  util::Result<int> SendToNeighbor(util::Addr next_hop, std::span<const std::uint8_t> header,
                                   std::span<const std::uint8_t> payload,
                                   std::shared_ptr<const void> keep, OutputBatch& batch);

  // "up" or "down".
  const char* StateString() const { return Enabled ? "up" : "down"; }

  std::string Name;
  int Conn = -1;        // the UDP socket
  bool Enabled = true;  // on the loop, as the rest
  util::Addr AssignedIP;
  util::Prefix AssignedPrefix;
  // Filled before the loop starts, never changed afterwards.
  std::unordered_map<util::Addr, util::AddrPort> Neighbors;
  util::flog::Entry Logger;
  // Set on the loop once the kernel refused to cut a message into datagrams on Conn (UDP
  // segmentation offload): from then on every datagram is a message of its own.
  bool SegmentationRefused = false;

  // Datagrams and bytes taken in (while up) and handed to the socket, for the status socket
  // (which takes them on the loop).
  struct Counters {
    std::uint64_t RxPackets = 0, RxBytes = 0, TxPackets = 0, TxBytes = 0;
    // Datagrams dropped because they held less than their packet (counted in RxPackets too).
    std::uint64_t RxCut = 0;
  };
  Counters Traffic;

 private:
  void CountSent(std::size_t bytes);
  void DropCut(const util::Error& why);

  // Cut packets are warned of a few times per interval, not once each.

  // The receive buffers of ReadBatch, kept between batches (see there).
  struct Receiving;
  std::unique_ptr<Receiving> receiving_;
};

}  // namespace ip
