// The address that orvelo-server listens on, as given with --listen HOST:PORT.
#pragma once

#include <string>

#include "base/error.h"
#include "platform/socket.h"

namespace orvelo {

struct ListenAddress {
  std::string host;  // "" for every local address; IPv6 literals without brackets
  int port = 8080;
};

// Reads "HOST:PORT", "[IPV6]:PORT", ":PORT" (every address) or "PORT" alone.
// The port is 0 to 65535 (0 picks a free port).
Result<ListenAddress> parseListenAddress(const std::string& text);

// "HOST:PORT" with IPv6 literals in brackets and "*" for every address.
std::string formatListenAddress(const ListenAddress& a);

// A socket listening on the address: for every address, IPv6 and IPv4 on one socket, or
// IPv4 alone on a machine without IPv6. Port 0 takes a free port, written back into `a`.
// The error says why the address cannot be used.
Result<SocketHandle> openListenSocket(ListenAddress& a);

}  // namespace orvelo
