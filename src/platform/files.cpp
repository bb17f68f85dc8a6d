#include "platform/files.h"

namespace orvelo {

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  const char last = dir.back();
  if (last == kPathSeparator || last == '/') return dir + name;
  return dir + kPathSeparator + name;
}

}  // namespace orvelo
