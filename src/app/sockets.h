// The system's socket and name-lookup interface, and what a process must do before its
// first use of it.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "platform/socket.h"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <netdb.h>
#endif

namespace orvelo {

// shutdown()'s "both directions".
#ifdef _WIN32
inline constexpr int kShutBoth = SD_BOTH;
#else
inline constexpr int kShutBoth = SHUT_RDWR;
#endif

// Networking up before the panel's server or the device link first uses it; without
// Winsock neither can work, so the program ends.
inline void startNetworking() {
  if (int rc = networkingError(); rc != 0) {
    std::fprintf(stderr, "no se pudo iniciar Winsock (error %d)\n", rc);
    std::_Exit(1);
  }
}

}  // namespace orvelo
