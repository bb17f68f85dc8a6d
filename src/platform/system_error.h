// The system's own text for its error codes, for every file of the platform layer and
// its users: errno values on POSIX, GetLastError and WSAGetLastError codes on Windows.
#pragma once

#include <string>

#include "base/error.h"

namespace orvelo {

#ifdef _WIN32
using SystemErrorCode = unsigned long;  // a DWORD
#else
using SystemErrorCode = int;  // an errno value
#endif

// The system's message for `err` (on Windows in the user's language, "error N" when the
// system has none).
std::string systemErrorText(SystemErrorCode err);

// "<what>: <the system's message for err>", or the message alone when `what` is empty.
Error systemError(const std::string& what, SystemErrorCode err);

}  // namespace orvelo
