// Winsock on Windows.
#include <algorithm>
#include <climits>
#include <mutex>

#include "mediaserver/socket_api.h"  // before mstcpip.h, which needs its types

#include <mstcpip.h>

#include "mediaserver/sockets.h"
#include "mediaserver/windows_text.h"

namespace orvelo::mediaserver {
namespace {

SOCKET raw(Socket s) { return static_cast<SOCKET>(s); }

// The socket, made non-blocking and not inherited by child processes; closed
// (keeping the error) when that fails.
Socket prepared(SOCKET s) {
  u_long on = 1;
  if (::ioctlsocket(s, FIONBIO, &on) != 0) {
    int e = ::WSAGetLastError();
    ::closesocket(s);
    ::WSASetLastError(e);
    return kNoSocket;
  }
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return static_cast<Socket>(s);
}

}  // namespace

void useSockets() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
  });
}

void closeSocket(Socket s) { ::closesocket(raw(s)); }

int socketError() { return ::WSAGetLastError(); }

SocketFault socketFault(int err) {
  switch (err) {
    case WSAEWOULDBLOCK:
      return SocketFault::WouldBlock;
    case WSAEINTR:
      return SocketFault::Interrupted;
    case WSAECONNABORTED:
    case WSAECONNRESET:  // a pending connection reset before accept
      return SocketFault::Aborted;
    case WSAEMFILE:
    case WSAENOBUFS:  // no memory left for another socket: Windows' way of running out
      return SocketFault::OutOfDescriptors;
    default:
      return SocketFault::Other;
  }
}

std::string socketErrorText(int err) {
  // The failures the relay meets, in the words Linux uses, so that its log
  // reads alike on both systems (and Wine has no texts for Winsock's codes);
  // the code follows for a search. Others take the system's message.
  const char* text = nullptr;
  switch (err) {
    case WSAEADDRINUSE: text = "Address already in use"; break;
    case WSAEADDRNOTAVAIL: text = "Cannot assign requested address"; break;
    case WSAEACCES: text = "Permission denied"; break;
    case WSAEAFNOSUPPORT: text = "Address family not supported by protocol"; break;
    case WSAECONNABORTED: text = "Software caused connection abort"; break;
    case WSAECONNRESET: text = "Connection reset by peer"; break;
    case WSAEHOSTUNREACH: text = "No route to host"; break;
    case WSAEINVAL: text = "Invalid argument"; break;
    case WSAEMFILE: text = "Too many open files"; break;
    case WSAENETDOWN: text = "Network is down"; break;
    case WSAENOBUFS: text = "No buffer space available"; break;
    case WSAENOTCONN: text = "Transport endpoint is not connected"; break;
    case WSAESHUTDOWN: text = "Cannot send after transport endpoint shutdown"; break;
    case WSAETIMEDOUT: text = "Connection timed out"; break;
    default: return systemErrorText(static_cast<unsigned long>(err));
  }
  return std::string(text) + " (" + std::to_string(err) + ")";
}

Socket openStreamSocket(int family) {
  useSockets();
  // WSA_FLAG_NO_HANDLE_INHERIT: not inherited from the start (Windows 7 SP1 on).
  SOCKET s = ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  return s == INVALID_SOCKET ? kNoSocket : prepared(s);
}

Socket acceptSocket(Socket listener, std::string* peer) {
  sockaddr_storage ss{};
  int len = sizeof ss;
  SOCKET s = ::accept(raw(listener), reinterpret_cast<sockaddr*>(&ss), &len);
  // An accepted socket takes the listener's properties; they are set anyway,
  // as the loop depends on them.
  Socket accepted = s == INVALID_SOCKET ? kNoSocket : prepared(s);
  if (accepted != kNoSocket && peer) *peer = addressText(ss);
  return accepted;
}

void tuneConnection(Socket s) {
  BOOL one = TRUE;
  ::setsockopt(raw(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  // SIO_KEEPALIVE_VALS works on every Windows version; the probe count is the
  // system's (10 since Vista) unless TCP_KEEPCNT (Windows 10 1703 on) takes 3.
  // (Wine 8 refuses TCP_KEEPCNT: there the count is Linux's default, 9.)
  tcp_keepalive ka{1, 30000, 10000};
  DWORD got = 0;
  ::WSAIoctl(raw(s), SIO_KEEPALIVE_VALS, &ka, sizeof ka, nullptr, 0, &got, nullptr, nullptr);
  DWORD cnt = 3;
  ::setsockopt(raw(s), IPPROTO_TCP, 16 /* TCP_KEEPCNT */, reinterpret_cast<const char*>(&cnt), sizeof cnt);
}

std::ptrdiff_t sendSome(Socket s, const char* data, size_t len) {
  // Winsock has no SIGPIPE: a write to a closed connection fails with an error.
  int n = ::send(raw(s), data, static_cast<int>(std::min<size_t>(len, INT_MAX)), 0);
  return n == SOCKET_ERROR ? -1 : n;
}

std::ptrdiff_t sendBuffers(Socket s, const OutBuffer* buffers, int count) {
  WSABUF bufs[kMaxOutBuffers];
  if (count > kMaxOutBuffers) count = kMaxOutBuffers;
  for (int i = 0; i < count; ++i) {
    bufs[i].buf = const_cast<char*>(buffers[i].data);
    bufs[i].len = static_cast<ULONG>(std::min<size_t>(buffers[i].len, ULONG_MAX));
  }
  DWORD sent = 0;
  if (::WSASend(raw(s), bufs, static_cast<DWORD>(count), &sent, 0, nullptr, nullptr) == SOCKET_ERROR) return -1;
  return static_cast<std::ptrdiff_t>(sent);
}

std::ptrdiff_t recvSome(Socket s, char* data, size_t len) {
  int n = ::recv(raw(s), data, static_cast<int>(std::min<size_t>(len, INT_MAX)), 0);
  return n == SOCKET_ERROR ? -1 : n;
}

void shutdownSending(Socket s) { ::shutdown(raw(s), SD_SEND); }

Socket spareDescriptor() {
  useSockets();
  SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  return s == INVALID_SOCKET ? kNoSocket : static_cast<Socket>(s);
}

std::optional<size_t> descriptorLimit() { return std::nullopt; }

}  // namespace orvelo::mediaserver
