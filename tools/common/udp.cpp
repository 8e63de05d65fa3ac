#include "common/udp.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util/receive_buffer.hpp"

namespace linktools {

int BindUdpOrExit(const char* program, const util::AddrPort& endpoint) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const sockaddr_in sa = ToSockaddr(endpoint);
  if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    std::fprintf(stderr, "%s: cannot bind %s: %s\n", program, endpoint.String().c_str(),
                 std::strerror(errno));
    std::exit(1);
  }
  util::WidenReceiveBuffer(fd);
  return fd;
}

}  // namespace linktools
