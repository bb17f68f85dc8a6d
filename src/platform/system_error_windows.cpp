#include "platform/system_error.h"

#include "base/system_message_windows.h"

namespace orvelo {

std::string systemErrorText(SystemErrorCode err) {
  std::string text = systemMessage(err);
  if (text.empty()) text = "error " + std::to_string(err);
  return text;
}

Error systemError(const std::string& what, SystemErrorCode err) {
  if (what.empty()) return Error(systemErrorText(err));
  return Error(what + ": " + systemErrorText(err));
}

}  // namespace orvelo
