// Winsock on Windows.
#include <algorithm>
#include <climits>

#include "mediaserver/socket_api.h"  // before mstcpip.h, which needs its types

#include <mstcpip.h>

#include "mediaserver/sockets.h"

namespace orvelo::mediaserver {
namespace {

SOCKET raw(SocketHandle s) { return static_cast<SOCKET>(s); }

// The socket, made non-blocking and not inherited by child processes; closed
// (keeping the error) when that fails.
SocketHandle prepared(SOCKET s) {
  u_long on = 1;
  if (::ioctlsocket(s, FIONBIO, &on) != 0) {
    int e = ::WSAGetLastError();
    ::closesocket(s);
    ::WSASetLastError(e);
    return kNoSocket;
  }
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return static_cast<SocketHandle>(s);
}

}  // namespace

SocketHandle openStreamSocket(int family) {
  networkingError();
  // WSA_FLAG_NO_HANDLE_INHERIT: not inherited from the start (Windows 7 SP1 on).
  SOCKET s = ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  return s == INVALID_SOCKET ? kNoSocket : prepared(s);
}

SocketHandle acceptSocket(SocketHandle listener, std::string* peer) {
  sockaddr_storage ss{};
  int len = sizeof ss;
  SOCKET s = ::accept(raw(listener), reinterpret_cast<sockaddr*>(&ss), &len);
  // An accepted socket takes the listener's properties; they are set anyway,
  // as the loop depends on them.
  SocketHandle accepted = s == INVALID_SOCKET ? kNoSocket : prepared(s);
  if (accepted != kNoSocket && peer) *peer = addressText(ss);
  return accepted;
}

void tuneConnection(SocketHandle s) {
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

std::ptrdiff_t sendSome(SocketHandle s, const char* data, size_t len) {
  // Winsock has no SIGPIPE: a write to a closed connection fails with an error.
  int n = ::send(raw(s), data, static_cast<int>(std::min<size_t>(len, INT_MAX)), 0);
  return n == SOCKET_ERROR ? -1 : n;
}

std::ptrdiff_t sendBuffers(SocketHandle s, const OutBuffer* buffers, int count) {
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

std::ptrdiff_t recvSome(SocketHandle s, char* data, size_t len) {
  int n = ::recv(raw(s), data, static_cast<int>(std::min<size_t>(len, INT_MAX)), 0);
  return n == SOCKET_ERROR ? -1 : n;
}

void shutdownSending(SocketHandle s) { ::shutdown(raw(s), SD_SEND); }

SocketHandle spareDescriptor() {
  networkingError();
  SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  return s == INVALID_SOCKET ? kNoSocket : static_cast<SocketHandle>(s);
}

std::optional<size_t> descriptorLimit() { return std::nullopt; }

}  // namespace orvelo::mediaserver
