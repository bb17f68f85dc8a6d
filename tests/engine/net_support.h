// A listener for the engine tests that holds a port as another program would.
#pragma once

#include <cstdint>

#include "platform/socket.h"

namespace orvelo::testing {

// A TCP listener on every local address (dual stack), as another program would hold it.
class Listener {
 public:
  // With `reuse`, SO_REUSEADDR as a server sets it: only another listener is in the way,
  // not the closed connections that still wait out their TIME_WAIT.
  explicit Listener(int64_t port, bool reuse = false) {
    const int one = 1;
    fd_ = openTcpSocket(AF_INET6);
    int off = 0;
    setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&off), sizeof off);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    if (reuse) setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof one);
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 4) == 0;
  }
  ~Listener() { closeSocket(fd_); }
  bool ok() const { return ok_; }
  int64_t port() const {
    sockaddr_in6 a{};
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin6_port);
  }

 private:
  SocketHandle fd_ = kNoSocket;
  bool ok_ = false;
};

}  // namespace orvelo::testing
