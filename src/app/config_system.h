// What the settings store needs from the system, each system in its own way.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "base/error.h"

namespace orvelo {

// The path that UTF-8 text names; the text of path::string() is UTF-8 again. (On
// Windows a path holds UTF-16, and plain text would be read in the ANSI code page.)
inline std::filesystem::path utf8Path(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

// The file opened for reading: a descriptor for read() and close(), or -1 with errno set.
int openForReading(const std::string& path);

// The number that `text` starts with, read as in the "C" locale whatever the program's.
double readCNumber(const std::string& text);

}  // namespace orvelo
