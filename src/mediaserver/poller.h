// The relay's event loop waits here: which sockets can be read or written.
//
// The loop is readiness-based: it reads a socket when the poller says it is
// readable, writes until the system takes no more, and asks to hear about a
// socket being writable only while it has bytes waiting. Linux answers with
// epoll (poller_posix.cpp): one system call per change and per turn, whatever
// the number of sockets.
//
// On Windows (poller_windows.cpp) the poller is WSAPoll over the watched
// sockets. It keeps the loop's model unchanged; its cost per turn grows with
// the number of sockets (the system scans them all, and so does the poller
// for the ones that fired), which for the hundreds of readers a relay of one
// drone serves is a few microseconds. An I/O completion port scales further,
// but it is a completion model: every read and write is started with a buffer
// that the system owns until it completes, so the relay's shared message
// queues, its partial writes and its pausing of readers would all take another
// shape on Windows alone. That is kept for the day Windows has to serve
// thousands of readers.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/error.h"
#include "mediaserver/sockets.h"

namespace orvelo::mediaserver {

class Poller {
 public:
  // What a socket is watched for, and what is reported.
  static constexpr uint32_t kIn = 1;      // readable, or a connection to accept
  static constexpr uint32_t kOut = 2;     // writable
  static constexpr uint32_t kClosed = 4;  // hung up or failed: reported without being asked for
  struct Event {
    uint64_t id;  // as given to add()
    uint32_t events;
  };

  static Result<std::unique_ptr<Poller>> open();
  virtual ~Poller() = default;

  // A socket is added once, and removed before it is closed.
  virtual void add(SocketHandle s, uint64_t id, uint32_t events) = 0;
  virtual void modify(SocketHandle s, uint64_t id, uint32_t events) = 0;
  virtual void remove(SocketHandle s) = 0;

  // Waits up to `timeoutMs` for events and puts them in `out` (replacing what
  // it held). Returns their number; -1 on failure (socketError() tells why).
  virtual int wait(std::vector<Event>& out, int timeoutMs) = 0;
};

}  // namespace orvelo::mediaserver
