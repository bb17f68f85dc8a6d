// A live body whose bytes a test gives, from any thread, as a media server would send them.
#pragma once

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>

#include "base/byte_stream.h"

namespace orvelo::testing {

class GivenBytes : public ByteStream {
 public:
  void onMore(std::function<void()> more) override {
    std::lock_guard lock(mu_);
    more_ = std::move(more);
  }
  long read(char* out, size_t max) override {
    std::lock_guard lock(mu_);
    if (pending_.empty()) return ended_ ? kEnd : 0;
    const size_t n = std::min(max, pending_.size());
    std::copy_n(pending_.data(), n, out);
    pending_.erase(0, n);
    return static_cast<long>(n);
  }
  // Adds `bytes` to what the reader may take and, with `end`, ends the body after them.
  void give(const std::string& bytes, bool end = false) {
    std::function<void()> more;
    {
      std::lock_guard lock(mu_);
      pending_ += bytes;
      ended_ = end;
      more = more_;
    }
    if (more) more();
  }

 private:
  std::mutex mu_;
  std::string pending_;
  bool ended_ = false;
  std::function<void()> more_;
};

}  // namespace orvelo::testing
