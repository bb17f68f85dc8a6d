// The system's socket and name-lookup interface, and what a process must do before its
// first use of it.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace orvelo {

// shutdown()'s "both directions".
#ifdef _WIN32
inline constexpr int kShutBoth = SD_BOTH;
#else
inline constexpr int kShutBoth = SHUT_RDWR;
#endif

// Winsock serves a process only after WSAStartup: this starts it once, from any thread,
// and keeps it for the process's life. POSIX needs nothing.
#ifdef _WIN32
void startNetworking();
#else
inline void startNetworking() {}
#endif

}  // namespace orvelo
