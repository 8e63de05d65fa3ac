#pragma once
// The fixed error values of the socket calls. Callers compare them by their codes.

#include "util/error.hpp"

namespace proto {

inline const util::Error ErrPortInUse{util::ErrorCode::kTcpPortInUse, "port already in use"};
inline const util::Error ErrConnectionClosed{util::ErrorCode::kConnectionClosed,
                                             "connection closed"};
inline const util::Error ErrDestHostUnreachable{util::ErrorCode::kDestHostUnreachable,
                                                "destination host unreachable"};
inline const util::Error ErrInvalidIPAddress{util::ErrorCode::kInvalidIPAddress,
                                             "invalid IP address"};
inline const util::Error ErrNoRouteToHost{util::ErrorCode::kNoRouteToHost, "no route to host"};
inline const util::Error ErrDestPortNotExist{util::ErrorCode::kDestPortNotExist,
                                             "destination port does not exist"};
// End of the peer's data stream.
inline const util::Error ErrEOF{util::ErrorCode::kEOF, "EOF"};
// The peer answered the SYN with a reset: nothing listens there.
inline const util::Error ErrConnectionRefused{util::ErrorCode::kConnectionRefused,
                                              "connection refused"};
// The peer ended the connection with a reset.
inline const util::Error ErrConnectionReset{util::ErrorCode::kConnectionReset, "connection reset"};
// The peer answered none of the keep-alive probes.
inline const util::Error ErrConnectionTimedOut{util::ErrorCode::kConnectionTimedOut,
                                               "connection timed out"};
// Every ephemeral port is held by a connection.
inline const util::Error ErrNoFreePort{util::ErrorCode::kNoFreePort, "no free local port"};

}  // namespace proto
