#include "mediaserver/log.h"

#include <cstdio>
#include <ctime>

#include "mediaserver/log_output.h"

namespace orvelo::mediaserver {

Log::Log(LogLevel level, int fd, uint64_t fileCap) : level_(level), fd_(fd), cap_(fileCap) {
  regular_ = regularFile(fd_, size_);
}

void Log::write(LogLevel level, const std::string& msg) {
  if (!enabled(level)) return;
  static const char* const kTags[] = {"ERR", "WAR", "INF", "DEB"};
  char stamp[32];
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::string line;
  line.reserve(msg.size() + 32);
  line += stamp;
  line += ' ';
  line += kTags[static_cast<int>(level)];
  line += ' ';
  for (char ch : msg) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7F) {
      line += ch;
    } else {
      char esc[5];
      std::snprintf(esc, sizeof esc, "\\x%02x", c);
      line += esc;
    }
  }
  line += '\n';
  if (regular_ && size_ + line.size() > cap_) rotate();
  // One write per line so that lines from a crash or a kill are never torn.
  size_ += writeOut(fd_, line.data(), line.size());
}

void Log::rotate() {
  if (rotateFile(fd_)) {
    size_ = 0;
  } else {
    regular_ = false;  // cannot be rotated: let it be
  }
}

}  // namespace orvelo::mediaserver
