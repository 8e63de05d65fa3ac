/*
 * Maps a connection state to a string literal, so the returned pointer stays valid for the whole
 * program and no caller frees it.
 */
#include "tcp/state.hpp"

namespace tcp {

const char* StateName(SocketState s) {
  switch (s) {
    case SocketState::SynSent:
      return "SYN_SENT";
    case SocketState::SynReceived:
      return "SYN_RECEIVED";
    case SocketState::Established:
      return "ESTABLISHED";
    case SocketState::FinWait1:
      return "FIN_WAIT_1";
    case SocketState::FinWait2:
      return "FIN_WAIT_2";
    case SocketState::CloseWait:
      return "CLOSE_WAIT";
    case SocketState::LastAck:
      return "LAST_ACK";
    case SocketState::Closing:
      return "CLOSING";
    case SocketState::TimeWait:
      return "TIME_WAIT";
    case SocketState::Closed:
      return "CLOSED";
  }
  // Reached only by a value outside the enumeration.
  return "";
}

}  // namespace tcp
