#include "server/listen_address.h"

#include <algorithm>

#include "server/listen_socket.h"

namespace orvelo {

namespace {

bool allDigits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A listening socket on the first address that the host resolves to, or the reason why
// there is none.
Listening listenOn(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0)
    return {kNoSocket, ListenFault::Other};
  Listening out{kNoSocket, ListenFault::Other};
  for (addrinfo* ai = found; ai && out.socket == kNoSocket; ai = ai->ai_next) out = listenOnAddress(*ai);
  ::freeaddrinfo(found);
  return out;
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

Result<SocketHandle> openListenSocket(ListenAddress& a) {
  startNetworking();
  Listening l = listenOn(a.host.empty() ? "::" : a.host, a.port);
  if (l.socket == kNoSocket && a.host.empty()) l = listenOn("0.0.0.0", a.port);  // a machine without IPv6
  if (l.socket == kNoSocket) {
    std::string why = l.fault == ListenFault::InUse      ? "el puerto ya está en uso"
                      : l.fault == ListenFault::NotLocal ? "la dirección no pertenece a este equipo"
                      : l.fault == ListenFault::Denied   ? "permiso denegado"
                                                         : "la dirección no es válida o no está disponible";
    return Error("no se puede escuchar en " + formatListenAddress(a) + ": " + why);
  }
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(l.socket, reinterpret_cast<sockaddr*>(&bound), &len);
  a.port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                             : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  return l.socket;
}

}  // namespace orvelo
