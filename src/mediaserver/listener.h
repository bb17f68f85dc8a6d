// The listening socket of the relay.
#pragma once

#include <string>

#include "base/error.h"
#include "mediaserver/sockets.h"

namespace orvelo::mediaserver {

struct Listener {
  SocketHandle fd = kNoSocket;
  int port = 0;       // the bound port (useful when the configuration asks for port 0)
  std::string shown;  // the bound address as logged, e.g. "[::]:1935"
};

// Opens a non-blocking TCP listener on host:port. An empty host means every
// local address: one IPv6 socket that also takes IPv4, or IPv4 alone where the
// system has no IPv6.
Result<Listener> openListener(const std::string& host, int port);

}  // namespace orvelo::mediaserver
