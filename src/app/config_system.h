// What the settings store needs from the system, each system in its own way.
#pragma once

#include <string>

namespace orvelo {

// The number that `text` starts with, read as in the "C" locale whatever the program's.
double readCNumber(const std::string& text);

}  // namespace orvelo
