// A one-shot stop signal that a thread can wait on together with a timer or a child's exit.
#pragma once

#include <atomic>
#include <chrono>

#include "base/error.h"

namespace orvelo {

// Fired once, from any thread; stays fired. Its descriptor turns readable when it fires,
// so it can sit in a poll set beside other descriptors. When no descriptor can be had
// (the process has used up its descriptors) error() says so, and the signal is not to
// be used.
class StopSignal {
 public:
  StopSignal();
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // "eventfd: <reason>" when the signal has no descriptor.
  Err error() const;

  void fire();
  bool fired() const { return fired_.load(std::memory_order_acquire); }

  // Waits until the signal fires or the time has passed; true when it fired.
  bool waitFor(std::chrono::steady_clock::duration d) const;

  // Readable once fired (level-triggered: it is never drained).
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  int errno_ = 0;
  std::atomic<bool> fired_{false};
};

}  // namespace orvelo
