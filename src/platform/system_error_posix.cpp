#include "platform/system_error.h"

#include <string.h>

namespace orvelo {

std::string systemErrorText(SystemErrorCode err) {
  char buf[256];
  // The GNU form returns the text, which may or may not live in buf.
  return strerror_r(err, buf, sizeof buf);
}

Error systemError(const std::string& what, SystemErrorCode err) {
  if (what.empty()) return Error(systemErrorText(err));
  return Error(what + ": " + systemErrorText(err));
}

}  // namespace orvelo
