/*
 * Opens a close-on-exec IPv4 datagram socket, binds it and widens its receive buffer; the caller
 * owns the returned descriptor.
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
    // Saved first, because close may overwrite errno before the message is built.
    const int err = errno;
    if (fd >= 0) close(fd);
    return util::Unexpected(
        util::Error("cannot bind " + endpoint.String() + ": " + std::strerror(err)));
  }
  util::WidenReceiveBuffer(fd);
  return fd;
}

}  // namespace linktools
