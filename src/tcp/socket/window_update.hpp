#pragma once
// Window updates after the application has read.

#include "tcp/socket/conn.hpp"

namespace tcp::socket {

// For the read call, after it has advanced LastByteRead. When the last window this side
// advertised could not take a full segment and now can, tells the peer at once with a pure
// acknowledgement, instead of leaving the reopening to the peer's once-a-second zero-window
// probe. Only in ESTABLISHED; sends nothing otherwise.
void AfterApplicationRead(VTCPConn& conn);

}  // namespace tcp::socket
