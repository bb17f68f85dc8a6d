#include "platform/random.h"

#include <windows.h>
#include <bcrypt.h>

#include <cstdio>

namespace orvelo {

Err secureRandom(unsigned char* out, size_t size) {
  NTSTATUS rc = ::BCryptGenRandom(nullptr, out, static_cast<ULONG>(size), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (BCRYPT_SUCCESS(rc)) return {};
  char text[64];
  std::snprintf(text, sizeof text, "BCryptGenRandom falló (NTSTATUS 0x%08lx)", static_cast<unsigned long>(rc));
  return Error(text);
}

}  // namespace orvelo
