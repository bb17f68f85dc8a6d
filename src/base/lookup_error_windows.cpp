#include "base/lookup_error.h"

#include "base/system_message_windows.h"

namespace orvelo {

std::string lookupErrorText(int code) {
  std::string text = systemMessage(static_cast<unsigned long>(code));
  return text.empty() ? "error " + std::to_string(code) : text;
}

}  // namespace orvelo
