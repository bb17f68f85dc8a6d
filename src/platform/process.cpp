/*
 * Formats a process exit code as text.
 */
#include "platform/process.h"

#include <cstdio>

namespace orvelo {

std::string exitCodeText(uint64_t code) {
  // The longest text, 14 characters plus 16 hexadecimal digits and the terminator, takes 31 bytes.
  char buf[48];
  if (code >= 0x10000) {
    std::snprintf(buf, sizeof buf, "exit status 0x%llx", static_cast<unsigned long long>(code));
  } else {
    std::snprintf(buf, sizeof buf, "exit status %llu", static_cast<unsigned long long>(code));
  }
  return buf;
}

}  // namespace orvelo
