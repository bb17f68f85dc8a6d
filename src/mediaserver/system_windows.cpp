/*
 * Starts Winsock for the process and rebuilds the arguments from the wide command line, ignoring
 * those passed to main.
 */
#include <windows.h>
#include <shellapi.h>

#include "mediaserver/sockets.h"
#include "mediaserver/system.h"

namespace orvelo::mediaserver {

void prepareProcess() { useSockets(); }

std::vector<std::filesystem::path> programArguments(int, char**) {
  std::vector<std::filesystem::path> args;
  int n = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  if (!wide) return args;
  // Starts at 1 to skip the program's name.
  for (int i = 1; i < n; ++i) args.emplace_back(wide[i]);
  ::LocalFree(wide);
  return args;
}

}  // namespace orvelo::mediaserver
