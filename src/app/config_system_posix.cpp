#include "app/config_system.h"

#include <fcntl.h>
#include <locale.h>
#include <stdlib.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace orvelo {

int openForReading(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }

double readCNumber(const std::string& text) {
  static const locale_t c = ::newlocale(LC_ALL_MASK, "C", locale_t(0));
  return ::strtod_l(text.c_str(), nullptr, c);
}

Err secureRandom(unsigned char* out, size_t size) {
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::getrandom(out + got, size - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(std::strerror(errno));
    }
    got += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace orvelo
