// Requests from outside to stop the program, for the relay's event loop (a handle that
// turns readable) and for orvelo-server (a call that waits). POSIX: SIGTERM and SIGINT
// (blocked in every thread by prepareProcess()), read through a signalfd. Windows: the
// console's control events, passed from the thread the system calls the handler on over
// a loopback socket pair: Ctrl+C, and as a request to terminate Ctrl+Break, the console
// window being closed, logoff and shutdown. (TerminateProcess, with which the engine ends
// its child, is not a request: nothing can catch it.)
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/socket.h"

namespace orvelo {

class StopRequests {
 public:
  // Starts taking the requests; one at a time in a process.
  static Result<std::unique_ptr<StopRequests>> open();
  virtual ~StopRequests() = default;

  // Readable when a request has arrived: a descriptor for poll/epoll (POSIX), a socket
  // for WSAPoll (Windows).
  virtual SocketHandle handle() const = 0;
  // The requests that arrived since the last call, named as the signals they are or
  // stand for: "SIGINT" (Ctrl+C) or "SIGTERM".
  virtual std::vector<std::string> take() = 0;
  // Blocks until a request arrives (or waiting itself fails, which ends the wait too),
  // and takes the requests.
  void wait();
  // The program has stopped what it runs. Closing a Windows console, logging off and
  // shutting down end the process as soon as the console handler returns: the handler
  // waits for this, for kStoppingTimeMs at most.
  virtual void stopped() = 0;

  // How long a closed console, a logoff or a shutdown waits for stopped(). The system
  // ends the process at a limit of its own (five seconds for a closed console, a few
  // more at logoff and shutdown by default), and the handler's wait is only a bound for
  // a program that hangs: longer than those limits, so that the handler itself never
  // ends the process while the program still stops what it runs (orvelo-server its
  // media server, which the job would otherwise kill before the engine has stopped it).
  static constexpr int kStoppingTimeMs = 20000;
};

}  // namespace orvelo
