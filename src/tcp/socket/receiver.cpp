#include "tcp/socket/receiver.hpp"

namespace tcp::socket {

void HandlePacket(VTCPConn&, const packet::TcpPacket&) {}

}  // namespace tcp::socket
