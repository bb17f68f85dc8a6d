/*
 * Counts written and left-out lines per key; allow() opens windows and expire() closes them.
 */
#include "mediaserver/line_budget.h"

namespace orvelo::mediaserver {

bool LineBudget::allow(const std::string& key, Clock::time_point now) {
  auto [it, fresh] = seen_.try_emplace(key, Window{now});
  Window& w = it->second;
  // A window with lines left out is not restarted, which would lose its count: the key stays
  // refused until expire() reports it.
  if (!fresh && now - w.start >= window_ && w.left == 0) w = Window{now};
  if (w.written < lines_) {
    ++w.written;
    return true;
  }
  ++w.left;
  return false;
}

void LineBudget::expire(Clock::time_point now, const std::function<void(const std::string&, size_t)>& report) {
  for (auto it = seen_.begin(); it != seen_.end();) {
    if (now - it->second.start < window_) {
      ++it;
      continue;
    }
    if (it->second.left > 0) report(it->first, it->second.left);
    it = seen_.erase(it);
  }
}

}  // namespace orvelo::mediaserver
