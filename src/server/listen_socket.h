// The system's part of opening orvelo-server's listening socket.
#pragma once

#include "platform/socket.h"
#include "server/listen_address.h"

namespace orvelo {

enum class ListenFault { None, InUse, NotLocal, Denied, Other };

struct Listening {
  SocketHandle socket;  // kNoSocket when `fault` says why there is none
  ListenFault fault;
};

// A socket bound to the address and listening, which child processes do not inherit,
// under the platform's listener address rule; an IPv6 socket also takes IPv4 clients.
Listening listenOnAddress(const addrinfo& ai);

}  // namespace orvelo
