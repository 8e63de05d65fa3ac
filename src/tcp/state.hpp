#pragma once
// Connection states and their texts.

#include <cstdint>

namespace tcp {

enum class SocketState : std::uint8_t {
  SynSent,
  SynReceived,
  Established,
  FinWait1,
  FinWait2,
  CloseWait,
  LastAck,
  Closing,
  TimeWait,
  Closed,
};

// "SYN_SENT", "SYN_RECEIVED", "ESTABLISHED", "FIN_WAIT_1", "FIN_WAIT_2", "CLOSE_WAIT",
// "LAST_ACK", "CLOSING", "TIME_WAIT", "CLOSED".
const char* StateName(SocketState s);

// How an opening ended, for the calls and the listener waiting on it.
enum class OpenOutcome : std::uint8_t { Pending, Established, Failed, Refused, Reset };

}  // namespace tcp
