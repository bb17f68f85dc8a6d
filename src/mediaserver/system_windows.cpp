#include <windows.h>
#include <bcrypt.h>
#include <shellapi.h>

#include <cstdlib>

#include "mediaserver/sockets.h"
#include "mediaserver/system.h"

namespace orvelo::mediaserver {

void prepareProcess() { useSockets(); }

std::vector<std::filesystem::path> programArguments(int, char**) {
  std::vector<std::filesystem::path> args;
  int n = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  if (!wide) return args;
  for (int i = 1; i < n; ++i) args.emplace_back(wide[i]);
  ::LocalFree(wide);
  return args;
}

void randomBytes(uint8_t* p, size_t n) {
  if (::BCryptGenRandom(nullptr, p, static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0) return;
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(std::rand());
}

void releaseFreedMemory() {}

}  // namespace orvelo::mediaserver
