// The little that differs between BSD sockets and Winsock: starting Winsock, the socket
// type, opening and closing a TCP socket, the one address rule of every listener, and
// the system's socket and name-lookup interface.
#pragma once

#include <cstdio>
#include <cstdlib>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "platform/system_error.h"

namespace orvelo {

#ifdef _WIN32
using SocketHandle = SOCKET;
inline const SocketHandle kNoSocket = INVALID_SOCKET;

// Winsock serves a process only after WSAStartup: this starts it once, from any thread,
// keeps it for the life of the program, and gives WSAStartup's error (0 once started).
inline int networkingError() {
  static const int err = [] {
    WSADATA d;
    return WSAStartup(MAKEWORD(2, 2), &d);
  }();
  return err;
}

// A TCP socket that no child process inherits.
inline SocketHandle openTcpSocket(int family) {
  if (networkingError() != 0) return INVALID_SOCKET;
  return WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}
inline int closeSocket(SocketHandle s) { return ::closesocket(s); }
// The code of this thread's last failed socket call (Winsock sets no errno).
inline SystemErrorCode lastSocketError() { return static_cast<SystemErrorCode>(::WSAGetLastError()); }
// The address rule of every listening socket, set before its bind. Windows: exclusive
// use (SO_EXCLUSIVEADDRUSE), so that no other socket can take the port while it is
// bound; a bind passes over connections of an earlier run in TIME_WAIT without any
// option, and SO_REUSEADDR there would let a socket take a port on which another listens.
inline void setListenerAddressRule(SocketHandle s) {
  BOOL on = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
}
// Whether a failed bind met a port that another socket holds. Windows answers WSAEACCES
// where that socket holds the port for its exclusive use, as every listener here does.
inline bool addressInUse(SystemErrorCode e) { return e == WSAEADDRINUSE || e == WSAEACCES; }
inline constexpr SystemErrorCode kAddressInUse = WSAEADDRINUSE;
#else
using SocketHandle = int;
inline const SocketHandle kNoSocket = -1;

inline int networkingError() { return 0; }

// A TCP socket that no child process inherits.
inline SocketHandle openTcpSocket(int family) { return ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0); }
inline int closeSocket(SocketHandle s) { return ::close(s); }
inline SystemErrorCode lastSocketError() { return errno; }
// Linux: SO_REUSEADDR, which only lets the bind pass over connections of an earlier
// server that linger in TIME_WAIT; a port on which any other socket listens is refused
// all the same.
inline void setListenerAddressRule(SocketHandle s) {
  int on = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}
inline bool addressInUse(SystemErrorCode e) { return e == EADDRINUSE; }
inline constexpr SystemErrorCode kAddressInUse = EADDRINUSE;
#endif

// shutdown()'s "both directions".
#ifdef _WIN32
inline constexpr int kShutBoth = SD_BOTH;
#else
inline constexpr int kShutBoth = SHUT_RDWR;
#endif

// Networking up before a program's first use of it (prepareProcess does this too);
// without Winsock nothing can work, so the program ends.
inline void startNetworking() {
  if (int rc = networkingError(); rc != 0) {
    std::fprintf(stderr, "no se pudo iniciar Winsock (error %d)\n", rc);
    std::_Exit(1);
  }
}

}  // namespace orvelo
