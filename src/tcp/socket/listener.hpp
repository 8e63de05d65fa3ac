#pragma once
// A listening socket.

#include <cstdint>
#include <vector>

#include "tcp/socket/records.hpp"
#include "util/channel.hpp"

namespace tcp::socket {

struct VTCPListener {
  VTCPListener(std::uint16_t sid, std::uint16_t port) : SID(sid), LocalPort(port) {}

  std::uint16_t SID;
  std::uint16_t LocalPort;
  std::vector<SocketIdentifier> ClientInfoQueue;  // kept for the record layout; unused
  // One entry per SYN to the port; closing the listener closes it.
  util::Chan<TCPClientInfo> ClientInfoChan{100};
  util::Chan<bool> FinChan{0};  // unused
};

}  // namespace tcp::socket
