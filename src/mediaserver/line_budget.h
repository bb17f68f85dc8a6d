// Log lines about one peer address, limited to a number per time window, so
// that a peer who connects and leaves a million times writes a few lines and
// a count instead of a million lines.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <unordered_map>

namespace orvelo::mediaserver {

class LineBudget {
 public:
  using Clock = std::chrono::steady_clock;

  LineBudget(size_t linesPerWindow, Clock::duration window) : lines_(linesPerWindow), window_(window) {}

  // Whether a line about `key` may be written now; if not, it is counted.
  bool allow(const std::string& key, Clock::time_point now);

  // For each key whose window has ended with lines left out, calls
  // `report(key, count)`; forgets keys whose window has ended.
  void expire(Clock::time_point now, const std::function<void(const std::string&, size_t)>& report);

  size_t keys() const { return seen_.size(); }

 private:
  struct Window {
    Clock::time_point start;
    size_t written = 0, left = 0;
  };
  size_t lines_;
  Clock::duration window_;
  std::unordered_map<std::string, Window> seen_;
};

}  // namespace orvelo::mediaserver
