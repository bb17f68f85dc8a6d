#include <windows.h>

#include <cstdio>

#include "base/utf16_windows.h"
#include "failure_report.h"
#include "failure_report_system.h"

namespace orvelo {

std::string localDateTime() {
  SYSTEMTIME t{};
  ::GetLocalTime(&t);
  char text[32];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
                t.wSecond);
  return text;
}

// orvelo.exe is a windowed program: its standard error goes nowhere when it is started from
// the Start menu or Explorer.
void reportStartFailure(const std::string& message, bool shown) {
  const std::string line = "Error al abrir Orvelo: " + message;
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  appendToLog(line);
  if (!shown) ::MessageBoxW(nullptr, widen(line).c_str(), L"Orvelo", MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

}  // namespace orvelo
