#pragma once
// The receive buffer of a link's UDP socket. At the default size a burst of small datagrams
// (thousands of connections answering at once) overflows it within a few hundred, and every one
// lost costs its sender a retransmission timeout.

#include <sys/socket.h>

namespace util {

inline constexpr int kLinkReceiveBuffer = 8 << 20;

// Best effort: a privileged process gets the full size, any other one what net.core.rmem_max
// allows.
inline void WidenReceiveBuffer(int fd) {
  const int size = kLinkReceiveBuffer;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
}

}  // namespace util
