#include "app/config_system.h"

#include <fcntl.h>
#include <locale.h>
#include <stdlib.h>

#include <cstdlib>

namespace orvelo {

int openForReading(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }

double readCNumber(const std::string& text) {
  static const locale_t c = ::newlocale(LC_ALL_MASK, "C", locale_t(0));
  return ::strtod_l(text.c_str(), nullptr, c);
}

}  // namespace orvelo
