// The little that differs between BSD sockets and Winsock: starting Winsock, the socket
// type, opening and closing a TCP socket, and the address option that lets a server's
// listener pass over connections of an earlier run that wait out TIME_WAIT.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <errno.h>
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
// Windows lets a bind pass over connections in TIME_WAIT without any option, and
// SO_REUSEADDR there would let it take a port on which another socket listens.
inline void allowRebindAfterClose(SocketHandle) {}
#else
using SocketHandle = int;
inline const SocketHandle kNoSocket = -1;

inline int networkingError() { return 0; }

// A TCP socket that no child process inherits.
inline SocketHandle openTcpSocket(int family) { return ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0); }
inline int closeSocket(SocketHandle s) { return ::close(s); }
inline SystemErrorCode lastSocketError() { return errno; }
// On Linux SO_REUSEADDR only lets the bind pass over connections of an earlier server
// that linger in TIME_WAIT; a port on which any other socket listens is refused all the same.
inline void allowRebindAfterClose(SocketHandle s) {
  int on = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}
#endif

}  // namespace orvelo
