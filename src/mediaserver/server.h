// The RTMP relay: one thread, one event loop (see poller.h), non-blocking sockets.
#pragma once

#include <memory>

#include "base/error.h"
#include "mediaserver/config.h"
#include "mediaserver/log.h"

namespace orvelo::mediaserver {

class Server {
 public:
  // Opens the listener; fails with a message naming the address.
  static Result<std::unique_ptr<Server>> open(const RelayConfig& cfg, Log& log);
  virtual ~Server() = default;

  // Serves until a request to stop arrives (see platform/stop_requests.h; on Linux the
  // caller has blocked SIGTERM and SIGINT with prepareProcess()), then closes
  // every connection. Returns the exit status.
  virtual int run() = 0;
  virtual int port() const = 0;
};

}  // namespace orvelo::mediaserver
