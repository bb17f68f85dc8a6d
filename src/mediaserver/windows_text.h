// Text of the Windows side of the relay: the system speaks UTF-16 and numbered
// errors, the relay UTF-8.
#pragma once

#include <string>

namespace orvelo::mediaserver {

// The system's message for an error code (GetLastError(), WSAGetLastError()),
// without the trailing period and line break, with the code after it.
std::string systemErrorText(unsigned long code);

}  // namespace orvelo::mediaserver
