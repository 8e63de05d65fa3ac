// tunlink: puts the Linux kernel on a virtual link. It makes a TUN device, gives the kernel side
// an address and routes, and relays between the device and one UDP endpoint: every IPv4 packet
// the kernel writes to the device becomes one datagram to the peer (a node's interface), every
// datagram that arrives is written to the device. See kUsage below.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/options.hpp"
#include "common/pcap_writer.hpp"
#include "common/signals.hpp"
#include "common/udp.hpp"
#include "tunlink/tun_device.hpp"
#include "util/datagram_batch.hpp"
#include "util/netaddr.hpp"

namespace {

constexpr std::size_t kMaxPacket = 65536;
constexpr int kBatch = 64;  // packets taken from one side before looking at the other

struct Options {
  std::string dev;
  util::Prefix addr;  // the kernel's address with its prefix length
  util::AddrPort listen, peer;
  std::vector<util::Prefix> routes;
  std::string pcap_path;
};

constexpr const char* kUsage =
    "Usage: tunlink --dev NAME --addr A.B.C.D/N --listen IP:PORT --peer IP:PORT\n"
    "               [--route PREFIX]... [--pcap FILE]\n"
    "Puts the Linux kernel on a virtual link: makes the TUN device NAME, gives the kernel\n"
    "the address A.B.C.D/N on it and relays IPv4 packets between the device and the UDP\n"
    "endpoint --peer (a node's interface), sending from --listen. The node lists the kernel\n"
    "as 'neighbor A.B.C.D at <listen> via <interface>'.\n"
    "\n"
    "  --dev NAME          name of the TUN device to make (at most 15 characters)\n"
    "  --addr A.B.C.D/N    the kernel's address and prefix length on the link\n"
    "  --listen IP:PORT    this relay's UDP endpoint, the kernel's endpoint for the node\n"
    "  --peer IP:PORT      the node interface's UDP endpoint\n"
    "  --route PREFIX      also route PREFIX (a.b.c.d/n) through the device; repeatable\n"
    "  --pcap FILE         record every relayed packet, both directions, in FILE\n"
    "                      (pcap, raw IPv4)\n"
    "  -h, --help          show this help and exit\n"
    "      --version       show the version and exit\n"
    "\n"
    "Needs CAP_NET_ADMIN. The device and its routes go away when tunlink exits.\n"
    "Counters per direction go to standard error on SIGINT or SIGTERM.\n"
    "Exit status: 0 after a signal, 1 when the device or a socket fails, 2 for bad options.\n";

util::Result<Options> ParseOptions(int argc, char** argv) {
  linktools::Options parser("tunlink", kUsage);
  Options o;
  parser.Add(
      "dev",
      [&](const char* v) -> util::Result<void> {
        o.dev = v;
        if (o.dev.empty() || o.dev.size() > 15 || o.dev.find('/') != std::string::npos) {
          return parser.Bad("--dev wants a device name of 1 to 15 characters without '/', not '" +
                            o.dev + "'");
        }
        return {};
      },
      true);
  parser.Add(
      "addr",
      [&](const char* v) { return linktools::Store(o.addr, parser.Prefix("addr", v, false)); },
      true);
  parser.Add(
      "listen",
      [&](const char* v) { return linktools::Store(o.listen, parser.Endpoint("listen", v)); },
      true);
  parser.Add(
      "peer", [&](const char* v) { return linktools::Store(o.peer, parser.Endpoint("peer", v)); },
      true);
  parser.Add("route", [&](const char* v) -> util::Result<void> {
    util::Prefix route;
    if (util::Result<void> r = linktools::Store(route, parser.Prefix("route", v, true)); !r)
      return r;
    o.routes.push_back(route);
    return {};
  });
  parser.Add("pcap", [&](const char* v) -> util::Result<void> {
    o.pcap_path = v;
    return {};
  });
  if (util::Result<void> parsed = parser.Parse(argc, argv); !parsed) {
    return util::Unexpected(std::move(parsed).error());
  }
  return o;
}

struct Counters {
  std::uint64_t received = 0;
  std::uint64_t forwarded = 0;
  std::uint64_t ignored = 0;  // not an IPv4 packet (the kernel also writes IPv6 to the device)
  std::uint64_t errors = 0;   // the write to the other side failed
};

void PrintCounters(const char* name, const Counters& c) {
  std::fprintf(stderr,
               "tunlink: total %s received=%" PRIu64 " forwarded=%" PRIu64 " ignored=%" PRIu64
               " errors=%" PRIu64 "\n",
               name, c.received, c.forwarded, c.ignored, c.errors);
}

bool IsIPv4(const std::uint8_t* p, ssize_t n) {
  return n >= 20 && (p[0] >> 4) == 4;
}

class Relay {
 public:
  Relay(tunlink::TunDevice& tun, int udp, const util::AddrPort& peer, linktools::PcapWriter* pcap)
      : tun_(tun),
        udp_(udp),
        peer_(linktools::ToSockaddr(peer)),
        pcap_(pcap),
        storage_(kBatch * kMaxPacket) {}

  // Relays until a signal arrives on sig_fd (returns 0), or poll or the device fails
  // (returns 1).
  int Run(int sig_fd) {
    for (;;) {
      // Before waiting, so that a capture read while the link is quiet is complete.
      if (pcap_ != nullptr) pcap_->Flush();
      pollfd fds[3] = {{tun_.fd(), POLLIN, 0}, {udp_, POLLIN, 0}, {sig_fd, POLLIN, 0}};
      if (poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        std::perror("tunlink: poll");
        return 1;
      }
      if (fds[2].revents != 0) return 0;
      if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
        std::fprintf(stderr, "tunlink: %s failed or went away\n", tun_.name().c_str());
        return 1;
      }
      if (fds[0].revents != 0) FromKernel();
      if (fds[1].revents != 0) FromLink();
    }
  }

  Counters to_link, to_kernel;

 private:
  // Reads what the kernel has written, up to kBatch packets, and sends the IPv4 ones to the
  // peer with one sendmmsg.
  void FromKernel() {
    batch_.Clear();
    for (int i = 0; i < kBatch; ++i) {
      const ssize_t n = read(tun_.fd(), Slot(i).data(), kMaxPacket);
      if (n < 0) break;  // nothing more for now
      ++to_link.received;
      if (!IsIPv4(Slot(i).data(), n)) {
        ++to_link.ignored;
        continue;
      }
      batch_.Start(&peer_);
      batch_.Add(Slot(i).first(static_cast<std::size_t>(n)));
      packets_[batch_.Size() - 1] = Slot(i).first(static_cast<std::size_t>(n));
    }
    refused_.fill(false);
    batch_.Send(udp_, kBatch, [&](std::size_t i, int) {
      refused_[i] = true;  // counted below; the rest still go
      return true;
    });
    for (std::size_t i = 0; i < batch_.Size(); ++i) {
      Count(to_link, !refused_[i], packets_[i].data(), packets_[i].size());
    }
  }

  // Takes up to kBatch datagrams with one recvmmsg and writes the IPv4 ones to the device.
  void FromLink() {
    batch_.Clear();
    for (int i = 0; i < kBatch; ++i) {
      batch_.Start(nullptr);
      batch_.AddRoom(Slot(i));
    }
    const int n = batch_.Receive(udp_, kBatch, MSG_DONTWAIT);
    for (int i = 0; i < n; ++i) {
      const std::uint8_t* p = Slot(i).data();
      const std::size_t len = batch_.Length(static_cast<std::size_t>(i));
      ++to_kernel.received;
      if (!IsIPv4(p, static_cast<ssize_t>(len))) {
        ++to_kernel.ignored;
        continue;
      }
      // The kernel checks the packet like any arrival and drops a broken one on its own.
      Count(to_kernel, write(tun_.fd(), p, len) == static_cast<ssize_t>(len), p, len);
    }
  }

  std::span<std::uint8_t> Slot(int i) {
    return std::span(storage_).subspan(static_cast<std::size_t>(i) * kMaxPacket, kMaxPacket);
  }

  void Count(Counters& c, bool ok, const std::uint8_t* p, std::size_t n) {
    if (!ok) {
      ++c.errors;
      return;
    }
    ++c.forwarded;
    if (pcap_ != nullptr) pcap_->Record(std::span(p, n));
  }

  tunlink::TunDevice& tun_;
  int udp_;
  sockaddr_in peer_;
  linktools::PcapWriter* pcap_;
  // Up to kBatch packets, each in a slot of its own, for one recvmmsg or sendmmsg on the UDP
  // side (the device side reads and writes one packet per call).
  std::vector<std::uint8_t> storage_;
  util::DatagramBatch batch_;
  std::array<std::span<const std::uint8_t>, kBatch> packets_;  // what batch_ sends
  std::array<bool, kBatch> refused_{};
};

// The line "tunlink: MESSAGE" on standard error; the exit status of a relay that cannot start.
int Fail(const std::string& message) {
  std::fprintf(stderr, "tunlink: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const util::Result<Options> parsed = ParseOptions(argc, argv);
  if (!parsed) return linktools::Report(parsed.error());
  const Options& o = *parsed;
  const util::Result<int> sig_fd = linktools::StopSignalFd();
  if (!sig_fd) return Fail(sig_fd.error().Text());
  const util::Result<int> udp = linktools::BindUdp(o.listen);
  if (!udp) return Fail(udp.error().Text());
  std::string err;
  std::unique_ptr<linktools::PcapWriter> pcap;
  if (!o.pcap_path.empty() && !(pcap = linktools::PcapWriter::Open(o.pcap_path, &err))) {
    return Fail(err);
  }
  auto tun = tunlink::TunDevice::Create(o.dev, &err);
  if (!tun || !tun->Configure(o.addr.Address(), o.addr.Bits(), &err)) return Fail(err);
  for (const util::Prefix& route : o.routes) {
    if (!tun->AddRoute(route, &err)) return Fail(err);
  }
  std::fprintf(stderr, "tunlink: %s is up with %s; relaying to %s from %s\n", tun->name().c_str(),
               o.addr.String().c_str(), o.peer.String().c_str(), o.listen.String().c_str());

  Relay relay(*tun, *udp, o.peer, pcap.get());
  const int status = relay.Run(*sig_fd);
  PrintCounters("kernel->link", relay.to_link);
  PrintCounters("link->kernel", relay.to_kernel);
  return status;
}
