#pragma once
// Relays between one TUN device and one UDP socket: every IPv4 packet the kernel writes to the
// device becomes one datagram to the neighbour it is meant for, every datagram that arrives is
// written to the device. The UDP side moves up to kBatch datagrams per system call.

#include <netinet/in.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/pcap_writer.hpp"
#include "util/datagram_batch.hpp"
#include "util/netaddr.hpp"

namespace linktools {

// Packets taken from one side before looking at the other.
constexpr int kRelayBatch = 64;
constexpr std::size_t kRelayMaxPacket = 65536;

// The slots one batch is read into: relays that run on one loop share one.
class RelayBuffer {
 public:
  // Left uninitialised: the kernel touches only the slots it fills, so an idle node costs its
  // 4 MiB of address space and no memory.
  RelayBuffer() : storage_(new std::uint8_t[kRelayBatch * kRelayMaxPacket]) {}
  std::span<std::uint8_t> Slot(int i) {
    return {storage_.get() + static_cast<std::size_t>(i) * kRelayMaxPacket, kRelayMaxPacket};
  }

 private:
  std::unique_ptr<std::uint8_t[]> storage_;
};

struct RelayCounters {
  std::uint64_t received = 0;
  std::uint64_t forwarded = 0;
  std::uint64_t ignored = 0;  // not an IPv4 packet (the kernel also writes IPv6 to the device),
                              // or for no neighbour of the link
  std::uint64_t errors = 0;   // the write to the other side failed
};

// "PROGRAM: total NAME received=... forwarded=... ignored=... errors=..." on standard error.
void PrintCounters(const char* program, const std::string& name, const RelayCounters& c);

// A node on the device's link: its address there and its UDP endpoint.
struct RelayPeer {
  util::Addr addr;
  sockaddr_in endpoint;
};

class TunRelay {
 public:
  // `gateways`: the routes through this device and the neighbour each leads to, for a link of
  // several neighbours (a packet goes to the neighbour its destination is, else to the gateway
  // of the longest prefix that holds the destination; multicast and broadcast go to all).
  TunRelay(int tun_fd, int udp, std::vector<RelayPeer> peers,
           std::vector<std::pair<util::Prefix, util::Addr>> gateways, PcapWriter* pcap,
           RelayBuffer& buffer)
      : tun_(tun_fd),
        udp_(udp),
        peers_(std::move(peers)),
        gateways_(std::move(gateways)),
        pcap_(pcap),
        buffer_(buffer) {}

  // Reads what the kernel has written, up to kRelayBatch packets, and sends the IPv4 ones
  // with one sendmmsg.
  void FromKernel();
  // Takes up to kRelayBatch datagrams with one recvmmsg and writes the IPv4 ones to the device.
  void FromLink();

  RelayCounters to_link, to_kernel;

 private:
  // Adds the packet to the batch once per neighbour it goes to; false when it goes to none.
  bool Address(std::span<const std::uint8_t> packet);
  RelayPeer* PeerAt(const util::Addr& addr);
  void Count(RelayCounters& c, bool ok, std::span<const std::uint8_t> packet);

  int tun_;
  int udp_;
  std::vector<RelayPeer> peers_;
  std::vector<std::pair<util::Prefix, util::Addr>> gateways_;
  PcapWriter* pcap_;
  RelayBuffer& buffer_;
  util::DatagramBatch batch_;
  std::vector<std::span<const std::uint8_t>> packets_;  // what batch_ sends, message by message
  std::vector<bool> refused_;
};

}  // namespace linktools
