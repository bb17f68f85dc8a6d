#include "app/config_system.h"

#include <fcntl.h>
#include <io.h>
#include <locale.h>
#include <stdlib.h>

#include <cstdlib>

#include "base/utf16_windows.h"

namespace orvelo {

int openForReading(const std::string& path) {
  return ::_wopen(widen(path).c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
}

double readCNumber(const std::string& text) {
  static const _locale_t c = ::_create_locale(LC_ALL, "C");
  return ::_strtod_l(text.c_str(), nullptr, c);
}

}  // namespace orvelo
