#include "app/config_system.h"

#include <fcntl.h>
#include <io.h>
#include <locale.h>
#include <stdlib.h>
#include <windows.h>
#include <bcrypt.h>

#include <cstdio>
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

Err secureRandom(unsigned char* out, size_t size) {
  NTSTATUS rc = ::BCryptGenRandom(nullptr, out, static_cast<ULONG>(size), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (BCRYPT_SUCCESS(rc)) return {};
  char text[64];
  std::snprintf(text, sizeof text, "BCryptGenRandom falló (NTSTATUS 0x%08lx)", static_cast<unsigned long>(rc));
  return Error(text);
}

}  // namespace orvelo
