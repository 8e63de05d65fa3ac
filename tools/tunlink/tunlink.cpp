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
#include "common/tun_device.hpp"
#include "common/tun_relay.hpp"
#include "common/udp.hpp"
#include "util/datagram_batch.hpp"
#include "util/netaddr.hpp"

namespace {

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

// Relays until a signal arrives on sig_fd (returns 0), or poll or the device fails (returns 1).
int Run(linktools::TunRelay& relay, const linktools::TunDevice& tun, int udp, int sig_fd,
        linktools::PcapWriter* pcap) {
  for (;;) {
    // Before waiting, so that a capture read while the link is quiet is complete.
    if (pcap != nullptr) pcap->Flush();
    pollfd fds[3] = {{tun.fd(), POLLIN, 0}, {udp, POLLIN, 0}, {sig_fd, POLLIN, 0}};
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      std::perror("tunlink: poll");
      return 1;
    }
    if (fds[2].revents != 0) return 0;
    if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
      std::fprintf(stderr, "tunlink: %s failed or went away\n", tun.name().c_str());
      return 1;
    }
    if (fds[0].revents != 0) relay.FromKernel();
    if (fds[1].revents != 0) relay.FromLink();
  }
}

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
  auto tun = linktools::TunDevice::Create(o.dev, &err);
  if (!tun || !tun->Configure(o.addr.Address(), o.addr.Bits(), &err)) return Fail(err);
  for (const util::Prefix& route : o.routes) {
    if (!tun->AddRoute(route, &err)) return Fail(err);
  }
  std::fprintf(stderr, "tunlink: %s is up with %s; relaying to %s from %s\n", tun->name().c_str(),
               o.addr.String().c_str(), o.peer.String().c_str(), o.listen.String().c_str());

  linktools::RelayBuffer buffer;
  linktools::TunRelay relay(tun->fd(), *udp, {{util::Addr{}, linktools::ToSockaddr(o.peer)}}, {},
                            pcap.get(), buffer);
  const int status = Run(relay, *tun, *udp, *sig_fd, pcap.get());
  linktools::PrintCounters("tunlink", "kernel->link", relay.to_link);
  linktools::PrintCounters("tunlink", "link->kernel", relay.to_kernel);
  return status;
}
