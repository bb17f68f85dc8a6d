#include "mediaserver/log.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

namespace orvelo::mediaserver {

Log::Log(LogLevel level, int fd, uint64_t fileCap) : level_(level), fd_(fd), cap_(fileCap) {
  struct stat st {};
  if (::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) {
    regular_ = true;
    size_ = static_cast<uint64_t>(st.st_size);
  }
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
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // no one to tell: the relay goes on serving
    p += n;
    left -= static_cast<size_t>(n);
    size_ += static_cast<uint64_t>(n);
  }
}

void Log::rotate() {
  // The file is known by its descriptor only; its name comes from /proc.
  char link[64], name[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd_);
  ssize_t len = ::readlink(link, name, sizeof name - 1);
  if (len <= 0 || static_cast<size_t>(len) >= sizeof name - 1) {
    regular_ = false;  // cannot be rotated: let it be
    return;
  }
  name[len] = '\0';
  std::string path(name), old = path + ".1";
  int fresh = -1;
  if (::rename(path.c_str(), old.c_str()) == 0) {
    fresh = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  }
  if (fresh < 0) {
    regular_ = false;
    return;
  }
  // Standard error goes to the same file when the engine started us.
  struct stat a {}, b {};
  bool sameAsStderr = fd_ != STDERR_FILENO && ::fstat(fd_, &a) == 0 && ::fstat(STDERR_FILENO, &b) == 0 &&
                      a.st_dev == b.st_dev && a.st_ino == b.st_ino;
  ::dup2(fresh, fd_);
  if (sameAsStderr) ::dup2(fresh, STDERR_FILENO);
  ::close(fresh);
  size_ = 0;
}

}  // namespace orvelo::mediaserver
