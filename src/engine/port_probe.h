// A short probe of whether the RTMP port can be listened on.
#pragma once

#include <cstdint>

#include "base/error.h"

namespace orvelo {

// Listens on the port on every local address (one dual-stack socket, no address reuse)
// and closes the socket at once.
Err checkPortFree(int64_t port);

// A TCP port on 127.0.0.1 that was free a moment ago (the system's choice), or 0.
int freeLoopbackPort();

}  // namespace orvelo
