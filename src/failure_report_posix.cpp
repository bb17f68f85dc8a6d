#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "failure_report.h"
#include "failure_report_system.h"

namespace orvelo {

std::string localDateTime() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  char text[32] = "";
  if (localtime_r(&now, &local)) std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

void appendText(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

// Standard error alone: the desktop keeps its programs' standard error (in the journal,
// say), and a start from a terminal shows it.
void reportStartFailure(const std::string& message, bool) {
  std::fprintf(stderr, "Error al abrir Orvelo: %s\n", message.c_str());
}

}  // namespace orvelo
