/*
 * Opens the relay's listening socket. openListener() picks the addresses, either the wildcard or
 * what the host resolves to, and bindOne() turns one address into a listening socket or an error.
 */
#include "mediaserver/listener.h"

#include "base/lookup_error.h"
#include "mediaserver/socket_api.h"
#include "mediaserver/sockets.h"
#include "platform/socket.h"

namespace orvelo::mediaserver {
namespace {

// On success the caller owns the descriptor in the Listener; when bind or listen fails, it is
// closed here.
Result<Listener> bindOne(int family, const sockaddr* addr, socklen_t len, bool dual) {
  Socket fd = openStreamSocket(family);
  if (fd == kNoSocket) return Error(socketErrorText(socketError()));
  setListenerAddressRule(static_cast<SocketHandle>(fd));
  if (family == AF_INET6) {
    // Windows, like Linux, takes IPv4 clients on an IPv6 socket only when told.
    int v6only = dual ? 0 : 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&v6only), sizeof v6only);
  }
  if (::bind(fd, addr, len) != 0 || ::listen(fd, 511) != 0) {
    // Read before closeSocket(), which may overwrite the last error.
    int e = socketError();
    if (addressInUse(static_cast<SystemErrorCode>(e))) e = static_cast<int>(kAddressInUse);
    closeSocket(fd);
    return Error(socketErrorText(e));
  }
  // Asks the system for the address in use, since port 0 lets it choose one; sockaddr_storage has
  // room for either family.
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen);
  Listener l;
  l.fd = fd;
  l.shown = addressText(bound);
  l.port = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                       : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  return l;
}

}  // namespace

Result<Listener> openListener(const std::string& host, int port) {
  useSockets();
  if (host.empty()) {
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_addr = in6addr_any;
    a6.sin6_port = htons(static_cast<uint16_t>(port));
    // The probe only tells whether IPv6 sockets can be made. If they can, a failed bind is
    // returned as the error, with no second try over IPv4.
    Socket probe = openStreamSocket(AF_INET6);
    if (probe != kNoSocket) {
      closeSocket(probe);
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
  if (rc != 0) return Error("cannot resolve '" + host + "': " + lookupErrorText(rc));
  // Stands if the list is empty; otherwise the first success or the last failure replaces it.
  Result<Listener> last = Error("no address for '" + host + "'");
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    // With dual off, an IPv6 address given as host takes no IPv4 clients.
    last = bindOne(ai->ai_family, ai->ai_addr, static_cast<socklen_t>(ai->ai_addrlen), false);
    if (last) break;
  }
  ::freeaddrinfo(res);
  return last;
}

}  // namespace orvelo::mediaserver
