#include "server/listen_address.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace orvelo {

namespace {

bool allDigits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A listening socket on the first address that the host resolves to, or -1 with errno set.
// Address reuse only for a quick restart after TIME_WAIT, never a second listener on a
// busy port; IPv6 sockets also take IPv4 clients.
int listenOn(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) {
    errno = EINVAL;
    return -1;
  }
  int fd = -1, err = EINVAL;
  for (addrinfo* ai = found; ai && fd < 0; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      err = errno;
      continue;
    }
    int yes = 1, no = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (ai->ai_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      err = errno;
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  errno = err;
  return fd;
}

}  // namespace

Result<ListenAddress> parseListenAddress(const std::string& text) {
  Error bad("dirección de escucha no válida: \"" + text + "\" (se espera HOST:PUERTO)");
  std::string host, port;
  if (allDigits(text)) {
    port = text;
  } else if (!text.empty() && text[0] == '[') {
    auto close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return bad;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    if (host.empty() || host.find(':') == std::string::npos) return bad;
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string::npos) return bad;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    // A bare IPv6 literal is ambiguous with its port: brackets are required.
    if (host.find(':') != std::string::npos || host.find_first_of(" []/") != std::string::npos)
      return bad;
  }
  if (!allDigits(port) || port.size() > 5 || std::stoi(port) > 65535) return bad;
  if (host == "*") host.clear();
  return ListenAddress{host, std::stoi(port)};
}

std::string formatListenAddress(const ListenAddress& a) {
  std::string host = a.host.empty() ? "*" : a.host;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(a.port);
}

Result<int> openListenSocket(ListenAddress& a) {
  int fd = listenOn(a.host.empty() ? "::" : a.host, a.port);
  if (fd < 0 && a.host.empty()) fd = listenOn("0.0.0.0", a.port);  // a machine without IPv6
  if (fd < 0) {
    const int e = errno;
    std::string why = e == EADDRINUSE      ? "el puerto ya está en uso"
                      : e == EADDRNOTAVAIL ? "la dirección no pertenece a este equipo"
                      : e == EACCES        ? "permiso denegado"
                                           : "la dirección no es válida o no está disponible";
    return Error("no se puede escuchar en " + formatListenAddress(a) + ": " + why);
  }
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  a.port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                             : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  return fd;
}

}  // namespace orvelo
