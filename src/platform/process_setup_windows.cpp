#include "platform/process_setup.h"

#include <winsock2.h>
#include <windows.h>
#include <shellapi.h>

#include <cstdlib>

#include "base/utf16_windows.h"
#include "platform/socket.h"

namespace orvelo {

void prepareProcess() {
  networkingError();
  // The program's messages are UTF-8; the console gets its code page back at the end.
  static const UINT previousCodePage = ::GetConsoleOutputCP();
  if (previousCodePage != 0 && previousCodePage != CP_UTF8 && ::SetConsoleOutputCP(CP_UTF8))
    std::atexit([] { ::SetConsoleOutputCP(previousCodePage); });
}

std::vector<std::string> programArguments(int, char**) {
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::string> out;
  for (int i = 1; wide && i < count; ++i) out.push_back(narrow(wide[i]));
  ::LocalFree(wide);
  return out;
}

void releaseFreedMemory() {}

}  // namespace orvelo
