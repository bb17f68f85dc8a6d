#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "mediaserver/log_output.h"

namespace orvelo::mediaserver {

bool regularFile(int fd, uint64_t& size) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  size = static_cast<uint64_t>(st.st_size);
  return true;
}

size_t writeOut(int fd, const char* data, size_t len) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = ::write(fd, data + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

bool rotateFile(int fd) {
  // The file is known by its descriptor only; its name comes from /proc.
  char link[64], name[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t len = ::readlink(link, name, sizeof name - 1);
  if (len <= 0 || static_cast<size_t>(len) >= sizeof name - 1) return false;
  name[len] = '\0';
  std::string path(name), old = path + ".1";
  if (::rename(path.c_str(), old.c_str()) != 0) return false;
  int fresh = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fresh < 0) return false;
  struct stat a {}, b {};
  bool sameAsStderr = fd != STDERR_FILENO && ::fstat(fd, &a) == 0 && ::fstat(STDERR_FILENO, &b) == 0 &&
                      a.st_dev == b.st_dev && a.st_ino == b.st_ino;
  ::dup2(fresh, fd);
  if (sameAsStderr) ::dup2(fresh, STDERR_FILENO);
  ::close(fresh);
  return true;
}

}  // namespace orvelo::mediaserver
