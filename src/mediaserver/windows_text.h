// Text of the Windows side of the relay: the system speaks UTF-16 and numbered
// errors, the relay UTF-8.
#pragma once

#include <string>

namespace orvelo::mediaserver {

std::string utf8FromWide(const std::wstring& wide);
std::wstring wideFromUtf8(const std::string& utf8);

// The system's message for an error code (GetLastError(), WSAGetLastError()),
// without the trailing period and line break, with the code after it.
std::string systemErrorText(unsigned long code);

}  // namespace orvelo::mediaserver
