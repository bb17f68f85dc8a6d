// Requests from outside to stop the relay, seen by its loop as a readable
// socket. Linux: SIGTERM and SIGINT (blocked by prepareProcess()), read
// through a signalfd. Windows: the console's control events, passed from the
// thread the system calls them on over a loopback socket pair: Ctrl+C, and as
// a request to terminate Ctrl+Break, the console window being closed, logoff
// and shutdown. (The engine ends the relay with TerminateProcess, which
// nothing can catch.)
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "mediaserver/sockets.h"

namespace orvelo::mediaserver {

class StopRequests {
 public:
  static Result<std::unique_ptr<StopRequests>> open();
  virtual ~StopRequests() = default;

  // Readable when a request has arrived.
  virtual Socket handle() const = 0;
  // The requests that arrived since the last call, named as the signals they
  // are or stand for: "SIGINT" (Ctrl+C) or "SIGTERM".
  virtual std::vector<std::string> take() = 0;
  // The relay has stopped: a Windows console that is being closed waits for
  // this (a few seconds at most) before the system ends the process.
  virtual void stopped() = 0;
};

}  // namespace orvelo::mediaserver
