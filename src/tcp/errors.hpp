#pragma once
// The fixed error values of the socket calls. Callers compare them by their codes.

#include "util/error.hpp"

namespace tcp {

enum class ErrorCode {
  PortInUse,
  ConnectionClosed,
  DestHostUnreachable,
  InvalidIPAddress,
  NoRouteToHost,
  DestPortNotExist,
  EndOfStream,
  ConnectionRefused,
  ConnectionReset,
  ConnectionTimedOut,
  NoFreePort,
};

inline const util::Error ErrPortInUse{ErrorCode::PortInUse, "port already in use"};
inline const util::Error ErrConnectionClosed{ErrorCode::ConnectionClosed, "connection closed"};
inline const util::Error ErrDestHostUnreachable{ErrorCode::DestHostUnreachable,
                                                "destination host unreachable"};
inline const util::Error ErrInvalidIPAddress{ErrorCode::InvalidIPAddress, "invalid IP address"};
inline const util::Error ErrNoRouteToHost{ErrorCode::NoRouteToHost, "no route to host"};
inline const util::Error ErrDestPortNotExist{ErrorCode::DestPortNotExist,
                                             "destination port does not exist"};
// End of the peer's data stream.
inline const util::Error ErrEOF{ErrorCode::EndOfStream, "EOF"};
// The peer answered the SYN with a reset: nothing listens there.
inline const util::Error ErrConnectionRefused{ErrorCode::ConnectionRefused, "connection refused"};
// The peer ended the connection with a reset.
inline const util::Error ErrConnectionReset{ErrorCode::ConnectionReset, "connection reset"};
// The peer answered none of the keep-alive probes.
inline const util::Error ErrConnectionTimedOut{ErrorCode::ConnectionTimedOut,
                                               "connection timed out"};
// Every ephemeral port is held by a connection.
inline const util::Error ErrNoFreePort{ErrorCode::NoFreePort, "no free local port"};

}  // namespace tcp
