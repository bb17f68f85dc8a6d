// Short probes of the RTMP port: whether it can be listened on, and whether it is.
#pragma once

#include <cstdint>

#include "base/error.h"

namespace orvelo {

// Listens on the port on every local address (one dual-stack socket, no address reuse)
// and closes the socket at once.
Err checkPortFree(int64_t port);

// A TCP port on 127.0.0.1 that was free a moment ago (the system's choice), or 0.
int freeLoopbackPort();

// Whether something accepts a TCP connection on 127.0.0.1 at the port (the connection is
// closed at once, before anything is sent).
bool acceptsLoopbackConnection(int64_t port);

}  // namespace orvelo
