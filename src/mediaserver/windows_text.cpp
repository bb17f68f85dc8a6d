#include "mediaserver/windows_text.h"

#include <windows.h>

#include "base/system_message_windows.h"

namespace orvelo::mediaserver {

std::string systemErrorText(unsigned long code) {
  std::string text = systemMessage(code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
  // No English text installed: the user's language then.
  if (text.empty()) text = systemMessage(code);
  if (text.empty()) text = "error";
  while (!text.empty() && text.back() == '.') text.pop_back();
  return text + " (" + std::to_string(code) + ")";
}

}  // namespace orvelo::mediaserver
