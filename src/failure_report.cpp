#include "failure_report.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "app/config.h"
#include "failure_report_system.h"
#include "platform/files.h"

namespace orvelo {
namespace {

// What the program was doing when std::terminate was called: the exception that nothing
// caught, or a call without one (a thread object destroyed while its thread runs, say).
std::string terminationCause() {
  std::exception_ptr current = std::current_exception();
  if (!current) return "terminate called without an active exception";
  try {
    std::rethrow_exception(current);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "una excepción que no es std::exception";
  }
}

[[noreturn]] void onTerminate() {
  const std::string line = "Orvelo terminó de forma inesperada: " + terminationCause();
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  appendToLog(line);
  std::abort();
}

}  // namespace

// Failures to write are let be: there is nowhere left to tell of them.
void appendToLog(const std::string& line) {
  auto dir = userDataDir();
  if (!dir) return;
  auto log = AppendFile::open(joinPath(dir.value(), kFailureLogName), 0600);
  if (log) (void)log.value().write(localDateTime() + " " + line + "\n");
}

void installTerminateHandler() { std::set_terminate(onTerminate); }

}  // namespace orvelo
