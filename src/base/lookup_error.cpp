#include "base/lookup_error.h"

#ifdef _WIN32
#include "base/system_message_windows.h"
#else
#include <netdb.h>
#endif

namespace orvelo {

std::string lookupErrorText(int code) {
#ifdef _WIN32
  std::string text = systemMessage(static_cast<unsigned long>(code));
  return text.empty() ? "error " + std::to_string(code) : text;
#else
  return ::gai_strerror(code);
#endif
}

}  // namespace orvelo
