#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>

#include "platform/system_error.h"

namespace orvelo {

Err secureRandom(unsigned char* out, size_t size) {
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::getrandom(out + got, size - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(systemErrorText(errno));
    }
    got += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace orvelo
