/*
 * Makes a TUN interface and configures it through ioctls. Create opens the packet descriptor and a
 * second socket for configuration; Configure and AddRoute then work through that socket and
 * address the device by the name the kernel gave back. Configure has to come before AddRoute,
 * because the kernel refuses a route over a device that is down. Failures are turned into text
 * from errno straight after the failing call.
 */
#include "common/tun_device.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <net/route.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace linktools {

namespace {

// In packets. Configure asks for this length but goes on without it when the kernel refuses.
constexpr int kTxQueueLength = 16384;
constexpr int kMtu = 1500;

std::string Reason(int err) {
  std::string text = std::strerror(err);
  if (err == EPERM || err == EACCES) text += " (network devices need CAP_NET_ADMIN: run as root)";
  return text;
}

sockaddr ToSockaddr(std::uint32_t host_order) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(host_order);
  sockaddr sa{};
  static_assert(sizeof sin <= sizeof sa);
  std::memcpy(&sa, &sin, sizeof sin);
  return sa;
}

// Takes 0 to 32 bits and returns host order: 24 gives 0xFFFFFF00. Zero is a case of its own
// because shifting a 32-bit value by 32 is undefined.
std::uint32_t Mask(int bits) {
  return bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
}

// Copies at most 15 characters of the name; the zeroed struct supplies the terminator that strncpy
// leaves out for a longer one.
ifreq Request(const std::string& name) {
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  return ifr;
}

// Reads the flags first and adds to them, so that the flags already set survive the write. On
// false, errno is that of whichever ioctl failed.
bool Up(int control, const std::string& name) {
  ifreq ifr = Request(name);
  if (::ioctl(control, SIOCGIFFLAGS, &ifr) != 0) return false;
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  return ::ioctl(control, SIOCSIFFLAGS, &ifr) == 0;
}

}  // namespace

std::unique_ptr<TunDevice> TunDevice::Create(const std::string& name, std::string* err) {
  // Non-blocking, so that a loop reading packets ends with an error when the queue is empty
  // instead of hanging.
  const int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *err = "cannot open /dev/net/tun: " + Reason(errno);
    return nullptr;
  }
  ifreq ifr = Request(name);
  // Without IFF_NO_PI each packet would have four bytes in front of its IP header.
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    *err = "cannot create TUN device " + name + ": " + Reason(errno);
    ::close(fd);
    return nullptr;
  }
  const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (control < 0) {
    *err = std::string("socket: ") + std::strerror(errno);
    ::close(fd);
    return nullptr;
  }
  // TUNSETIFF writes the real name back into ifr, which differs from `name` when that was cut
  // short or was a pattern such as "tun%d".
  return std::unique_ptr<TunDevice>(new TunDevice(fd, control, ifr.ifr_name));
}

TunDevice::~TunDevice() {
  ::close(control_);
  ::close(fd_);  // the last descriptor of a non-persistent device: the kernel removes it
}

// Reads errno, so nothing that may change it can come between the failed call and this one. The
// constant false lets callers return the result directly.
bool TunDevice::Fail(const char* what, std::string* err) const {
  *err = std::string("cannot ") + what + " of " + name_ + ": " + Reason(errno);
  return false;
}

bool TunDevice::Configure(util::Addr address, int bits, std::string* err) {
  // The ifr_ fields set below share one union, so each request starts from a fresh ifreq. The
  // address goes first, as a netmask can only be set on an address the device has.
  ifreq ifr = Request(name_);
  ifr.ifr_addr = ToSockaddr(address.V4Int());
  if (::ioctl(control_, SIOCSIFADDR, &ifr) != 0) return Fail("set the address", err);
  ifr = Request(name_);
  ifr.ifr_netmask = ToSockaddr(Mask(bits));
  if (::ioctl(control_, SIOCSIFNETMASK, &ifr) != 0) return Fail("set the netmask", err);
  // The kernel queues what it sends while tunlink relays; at the default 500 packets a burst
  // of thousands of connections sending at once is cut short and has to be retransmitted.
  // Inside a user namespace the kernel refuses this one request: the default queue then.
  ifr = Request(name_);
  ifr.ifr_qlen = kTxQueueLength;
  (void)::ioctl(control_, SIOCSIFTXQLEN, &ifr);
  ifr = Request(name_);
  ifr.ifr_mtu = kMtu;
  if (::ioctl(control_, SIOCSIFMTU, &ifr) != 0) return Fail("set the MTU", err);
  if (!Up(control_, name_)) return Fail("bring up", err);
  return true;
}

bool TunDevice::BringUp(const std::string& name, std::string* err) {
  const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const bool up = control >= 0 && Up(control, name);
  // The text is built before the socket is closed, since close may overwrite errno.
  if (!up) *err = "cannot bring up " + name + ": " + Reason(errno);
  if (control >= 0) ::close(control);
  return up;
}

bool TunDevice::AddRoute(const util::Prefix& prefix, std::string* err,
                         std::optional<util::Addr> gateway) {
  rtentry rt{};
  rt.rt_dst = ToSockaddr(prefix.Address().V4Int());
  rt.rt_genmask = ToSockaddr(Mask(prefix.Bits()));
  rt.rt_flags = RTF_UP;
  // Without RTF_GATEWAY the destinations count as directly on the link, and rt_gateway stays zero.
  if (gateway) {
    rt.rt_gateway = ToSockaddr(gateway->V4Int());
    rt.rt_flags |= RTF_GATEWAY;
  }
  std::string dev = name_;  // rt_dev is not const
  rt.rt_dev = dev.data();
  if (::ioctl(control_, SIOCADDRT, &rt) != 0) {
    *err = "cannot add the route " + prefix.String() + " through " + name_ + ": " + Reason(errno);
    return false;
  }
  return true;
}

}  // namespace linktools
