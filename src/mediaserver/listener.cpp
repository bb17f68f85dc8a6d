#include "mediaserver/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orvelo::mediaserver {
namespace {

std::string describe(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {0};
  int port = 0;
  if (sa->sa_family == AF_INET6) {
    auto* s6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &s6->sin6_addr, host, sizeof host);
    port = ntohs(s6->sin6_port);
    return "[" + std::string(host) + "]:" + std::to_string(port);
  }
  auto* s4 = reinterpret_cast<const sockaddr_in*>(sa);
  inet_ntop(AF_INET, &s4->sin_addr, host, sizeof host);
  port = ntohs(s4->sin_port);
  return std::string(host) + ":" + std::to_string(port);
}

Result<Listener> bindOne(int family, const sockaddr* addr, socklen_t len, bool dual) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error(std::strerror(errno));
  int one = 1, zero = 0;
  // Lets a restarted relay take its port while old connections linger in
  // TIME_WAIT; a port held by a live listener still fails to bind on Linux.
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (family == AF_INET6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, dual ? &zero : &one, sizeof one);
  }
  if (::bind(fd, addr, len) != 0 || ::listen(fd, 511) != 0) {
    int e = errno;
    ::close(fd);
    return Error(std::strerror(e));
  }
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen);
  Listener l;
  l.fd = fd;
  l.shown = describe(reinterpret_cast<sockaddr*>(&bound));
  l.port = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                       : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  return l;
}

}  // namespace

Result<Listener> openListener(const std::string& host, int port) {
  if (host.empty()) {
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_addr = in6addr_any;
    a6.sin6_port = htons(static_cast<uint16_t>(port));
    int probe = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe >= 0) {
      ::close(probe);
      return bindOne(AF_INET6, reinterpret_cast<sockaddr*>(&a6), sizeof a6, true);
    }
    // No IPv6 on this system: every IPv4 address.
    sockaddr_in a4{};
    a4.sin_family = AF_INET;
    a4.sin_addr.s_addr = htonl(INADDR_ANY);
    a4.sin_port = htons(static_cast<uint16_t>(port));
    return bindOne(AF_INET, reinterpret_cast<sockaddr*>(&a4), sizeof a4, false);
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) return Error("cannot resolve '" + host + "': " + gai_strerror(rc));
  Result<Listener> last = Error("no address for '" + host + "'");
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    last = bindOne(ai->ai_family, ai->ai_addr, ai->ai_addrlen, false);
    if (last) break;
  }
  ::freeaddrinfo(res);
  return last;
}

}  // namespace orvelo::mediaserver
