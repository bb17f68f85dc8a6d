// A one-shot stop signal that a thread can wait on together with a timer or a child's exit.
#pragma once

#include <atomic>
#include <chrono>

namespace orvelo {

// Fired once, from any thread; stays fired. Its descriptor turns readable when it fires,
// so it can sit in a poll set beside other descriptors.
class StopSignal {
 public:
  StopSignal();
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  void fire();
  bool fired() const { return fired_.load(std::memory_order_acquire); }

  // Waits until the signal fires or the time has passed; true when it fired.
  bool waitFor(std::chrono::steady_clock::duration d) const;

  // Readable once fired (level-triggered: it is never drained).
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::atomic<bool> fired_{false};
};

}  // namespace orvelo
