// The system's part of opening orvelo-server's listening socket.
#pragma once

#include "app/sockets.h"
#include "server/listen_address.h"

namespace orvelo {

enum class ListenFault { None, InUse, NotLocal, Denied, Other };

struct Listening {
  NativeSocket socket;  // kNoSocket when `fault` says why there is none
  ListenFault fault;
};

// A socket bound to the address and listening, which child processes do not inherit.
// Address reuse only for a quick restart after TIME_WAIT, never a second listener on a
// busy port; an IPv6 socket also takes IPv4 clients.
Listening listenOnAddress(const addrinfo& ai);

}  // namespace orvelo
