#include "tcp/socket/sender.hpp"

namespace tcp::socket {

std::chrono::nanoseconds ComputeRTO(std::chrono::nanoseconds, int) {
  return {};
}
void SetRTO(VTCPConn&, int) {}
void SetRTOLocked(VTCPConn&, int) {}
void OnRtoTimer(VTCPConn&) {}

}  // namespace tcp::socket
