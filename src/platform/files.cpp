/*
 * Joins paths and picks the base folder for a program's settings, asking userConfigDir() only when
 * LOCALAPPDATA is empty.
 */
#include "platform/files.h"

namespace orvelo {

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  const char last = dir.back();
  // A '/' counts on Windows too, so "C:/data/" gets no second separator.
  if (last == kPathSeparator || last == '/') return dir + name;
  return dir + kPathSeparator + name;
}

Result<std::string> userSettingsDir(const std::string& name) {
  std::string base = envVar("LOCALAPPDATA");
  if (base.empty()) {
    auto dir = userConfigDir();
    if (!dir) return dir.error();
    base = dir.value();
  }
  return joinPath(base, name);
}

}  // namespace orvelo
