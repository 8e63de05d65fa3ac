#pragma once
// The fixed error values of the socket calls. Callers compare them by identity.

#include "util/error.hpp"

namespace proto {

inline const util::Error ErrPortInUse{"port already in use"};
inline const util::Error ErrConnectionClosed{"connection closed"};
inline const util::Error ErrDestHostUnreachable{"destination host unreachable"};
inline const util::Error ErrInvalidIPAddress{"invalid IP address"};
inline const util::Error ErrNoRouteToHost{"no route to host"};
inline const util::Error ErrDestPortNotExist{"destination port does not exist"};
// End of the peer's data stream.
inline const util::Error ErrEOF{"EOF"};
// The peer answered the SYN with a reset: nothing listens there.
inline const util::Error ErrConnectionRefused{"connection refused"};
// The peer ended the connection with a reset.
inline const util::Error ErrConnectionReset{"connection reset"};
// Every ephemeral port is held by a connection.
inline const util::Error ErrNoFreePort{"no free local port"};

}  // namespace proto
