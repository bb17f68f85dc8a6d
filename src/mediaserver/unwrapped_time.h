// RTMP times are milliseconds in 32 bits: they wrap after about 49.7 days.
// A timeline that goes on past that follows them from one message to the
// next, each step taken the short way round (within 2^31 ms either way).
#pragma once

#include <cstdint>
#include <optional>

namespace orvelo::mediaserver {

class UnwrappedTime {
 public:
  // The time `ts` on the 64-bit timeline: the first one as it is, each
  // later one the step from the one before.
  int64_t next(uint32_t ts) {
    if (last_) at_ += static_cast<int32_t>(ts - *last_);
    else at_ = ts;
    last_ = ts;
    return at_;
  }

 private:
  std::optional<uint32_t> last_;
  int64_t at_ = 0;
};

}  // namespace orvelo::mediaserver
