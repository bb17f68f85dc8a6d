#include "platform/stop_signal.h"

#include <windows.h>

#include <algorithm>
#include <cstdint>

#include "platform/system_error.h"

namespace orvelo {

StopSignal::StopSignal() {
  // Manual reset: once set it stays signalled for every waiter.
  handle_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!handle_) error_ = GetLastError();
}

Err StopSignal::error() const {
  if (handle_) return {};
  return systemError("CreateEvent", error_);
}

StopSignal::~StopSignal() {
  if (handle_) CloseHandle(handle_);
}

void StopSignal::fire() {
  if (fired_.exchange(true, std::memory_order_acq_rel)) return;
  SetEvent(handle_);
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
    const DWORD ms = static_cast<DWORD>(std::min<int64_t>(left.count(), 1 << 30));
    if (WaitForSingleObject(handle_, ms) == WAIT_FAILED) return fired();
  }
}

}  // namespace orvelo
