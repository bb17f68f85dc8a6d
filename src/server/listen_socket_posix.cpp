#include "server/listen_socket.h"

#include <cerrno>

namespace orvelo {

Listening listenOnAddress(const addrinfo& ai) {
  int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC, ai.ai_protocol);
  if (fd >= 0) {
    int no = 0;
    setListenerAddressRule(fd);
    if (ai.ai_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
    if (::bind(fd, ai.ai_addr, ai.ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0) return {fd, ListenFault::None};
  }
  const int e = errno;
  if (fd >= 0) ::close(fd);
  return {kNoSocket, e == EADDRINUSE      ? ListenFault::InUse
                     : e == EADDRNOTAVAIL ? ListenFault::NotLocal
                     : e == EACCES        ? ListenFault::Denied
                                          : ListenFault::Other};
}

}  // namespace orvelo
