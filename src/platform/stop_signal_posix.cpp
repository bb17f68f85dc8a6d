#include "platform/stop_signal.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "platform/system_error.h"

namespace orvelo {

StopSignal::StopSignal() {
  fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd_ < 0) errno_ = errno;
}

Err StopSignal::error() const {
  if (fd_ >= 0) return {};
  return systemError("eventfd", errno_);
}

StopSignal::~StopSignal() {
  if (fd_ >= 0) close(fd_);
}

void StopSignal::fire() {
  if (fired_.exchange(true, std::memory_order_acq_rel)) return;
  uint64_t one = 1;
  while (write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

bool StopSignal::waitFor(std::chrono::steady_clock::duration d) const {
  using namespace std::chrono;
  const auto deadline = steady_clock::now() + d;
  for (;;) {
    if (fired()) return true;
    auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
    if (left.count() <= 0) {
      // Round sub-millisecond remainders up so that the wait never ends early.
      if (steady_clock::now() >= deadline) return fired();
      left = milliseconds(1);
    }
    pollfd p{fd_, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1 << 30)));
    if (r < 0 && errno != EINTR) return fired();
  }
}

}  // namespace orvelo
