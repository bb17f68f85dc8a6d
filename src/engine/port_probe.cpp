/*
 * Both probes bind a real TCP socket and judge by the outcome. One tries a given port on every
 * local address, the other lets the system pick a loopback port and reads its number back. Neither
 * keeps its socket, so the answer holds for the moment of the call and another program may take
 * the port afterwards.
 */
#include "engine/port_probe.h"

#include <string>

#include "platform/socket.h"

namespace orvelo {
namespace {

// Opens a listening socket on [::]:port accepting IPv4 too, or on 0.0.0.0:port where
// the system has no IPv6. Returns the socket, or kNoSocket.
SocketHandle listenEverywhere(uint16_t port) {
  SocketHandle s = openTcpSocket(AF_INET6);
  if (s != kNoSocket) {
    // Turned off so that the one socket claims the port for IPv4 as well.
    int off = 0;
    ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&off), sizeof off);
    setListenerAddressRule(s);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    addr.sin6_port = htons(port);
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(s, 1) == 0) return s;
    closeSocket(s);
    return kNoSocket;
  }
  s = openTcpSocket(AF_INET);
  if (s == kNoSocket) return kNoSocket;
  setListenerAddressRule(s);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(port);
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(s, 1) == 0) return s;
  closeSocket(s);
  return kNoSocket;
}

}  // namespace

int freeLoopbackPort() {
  SocketHandle s = openTcpSocket(AF_INET);
  if (s == kNoSocket) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port stays 0, which asks the system to choose; getsockname then writes the chosen number
  // into addr.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  closeSocket(s);
  return port;
}

Err checkPortFree(int64_t port) {
  // The range is tested before the narrowing cast: 70000 would wrap to 4464 and probe a different
  // port. A number out of range gets the same error as a taken port.
  SocketHandle s = port >= 0 && port <= 65535 ? listenEverywhere(static_cast<uint16_t>(port)) : kNoSocket;
  if (s == kNoSocket) return Error("el puerto RTMP " + std::to_string(port) + " ya está en uso por otro programa");
  if (closeSocket(s) != 0) return systemError("close", socketError());
  return {};
}

}  // namespace orvelo
