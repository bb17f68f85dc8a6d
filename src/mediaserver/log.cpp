#include "mediaserver/log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace orvelo::mediaserver {

void Log::write(LogLevel level, const std::string& msg) const {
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
  for (char c : msg) line += (c == '\n' || c == '\r') ? ' ' : c;
  line += '\n';
  // One write per line so that lines from a crash or a kill are never torn.
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // no one to tell: the relay goes on serving
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace orvelo::mediaserver
