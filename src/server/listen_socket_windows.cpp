#include "server/listen_socket.h"

namespace orvelo {

Listening listenOnAddress(const addrinfo& ai) {
  SOCKET s = ::WSASocketW(ai.ai_family, ai.ai_socktype, ai.ai_protocol, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s != INVALID_SOCKET) {
    BOOL no = FALSE;
    setListenerAddressRule(s);
    if (ai.ai_family == AF_INET6)
      ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&no), sizeof no);
    if (::bind(s, ai.ai_addr, static_cast<int>(ai.ai_addrlen)) == 0 && ::listen(s, SOMAXCONN) == 0)
      return {s, ListenFault::None};
  }
  const int e = ::WSAGetLastError();
  if (s != INVALID_SOCKET) ::closesocket(s);
  return {kNoSocket, addressInUse(e)         ? ListenFault::InUse
                     : e == WSAEADDRNOTAVAIL ? ListenFault::NotLocal
                     : e == WSAEACCES        ? ListenFault::Denied
                                             : ListenFault::Other};
}

}  // namespace orvelo
