// A short probe of whether the RTMP port can be listened on.
#pragma once

#include <cstdint>

#include "base/error.h"

namespace orvelo {

// Listens on the port on every local address (one dual-stack socket, no address reuse)
// and closes the socket at once.
Err checkPortFree(int64_t port);

}  // namespace orvelo
