#include <cstdio>
#include <ctime>

#include "failure_report.h"
#include "failure_report_system.h"

namespace orvelo {

std::string localDateTime() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  char text[32] = "";
  if (localtime_r(&now, &local)) std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

// Standard error alone: the desktop keeps its programs' standard error (in the journal,
// say), and a start from a terminal shows it.
void reportStartFailure(const std::string& message, bool) {
  std::fprintf(stderr, "Error al abrir Orvelo: %s\n", message.c_str());
}

}  // namespace orvelo
