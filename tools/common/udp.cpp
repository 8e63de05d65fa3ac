/*
 * Opens bound UDP sockets and answers small questions about IPv4 endpoints. BindUdp hands the
 * descriptor to its caller, who has to close it; IsLocalAddress only borrows one for a trial bind.
 */
#include "common/udp.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "util/receive_buffer.hpp"

namespace linktools {

util::Result<int> BindUdp(const util::AddrPort& endpoint) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const sockaddr_in sa = ToSockaddr(endpoint);
  if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    // Saved before close, which may overwrite errno.
    const int err = errno;
    if (fd >= 0) close(fd);
    return util::Unexpected(
        util::Error("cannot bind " + endpoint.String() + ": " + std::strerror(err)));
  }
  util::WidenReceiveBuffer(fd);
  return fd;
}

// Both sides are in network byte order, so they compare without conversion. An empty list allows
// nobody.
bool IsOneOf(const sockaddr_in& from, std::span<const sockaddr_in> allowed) {
  for (const sockaddr_in& a : allowed) {
    if (a.sin_addr.s_addr == from.sin_addr.s_addr && a.sin_port == from.sin_port) return true;
  }
  return false;
}

std::string EndpointText(const sockaddr_in& endpoint) {
  char text[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &endpoint.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(endpoint.sin_port));
}

bool IsLocalAddress(const util::Addr& addr) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Port 0 lets the kernel pick a free port, so a port already in use cannot make a local address
  // look foreign.
  const sockaddr_in sa = ToSockaddr(util::AddrPort(addr, 0));
  const bool bound = bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
  close(fd);
  return bound;
}

}  // namespace linktools
