// The system's own text for a Windows error code (GetLastError(), WSAGetLastError()).
#pragma once

#include <string>

namespace orvelo {

// The message in the language `language` (a LANGID; 0 picks the user's), as UTF-8
// without the trailing line break and spaces; empty when the system has none.
std::string systemMessage(unsigned long code, unsigned short language = 0);

}  // namespace orvelo
