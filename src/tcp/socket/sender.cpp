#include "tcp/socket/sender.hpp"

namespace tcp::socket {

void StartSender(const std::shared_ptr<VTCPConn>&) {}

}  // namespace tcp::socket
