// UTF-8 and the UTF-16 of the Windows API (Windows only).
#pragma once

#include <string>

namespace orvelo {

// UTF-16 as UTF-8; what is not valid UTF-16 becomes U+FFFD.
std::string utf8FromWide(const wchar_t* text);

// UTF-8 as UTF-16; what is not valid UTF-8 becomes U+FFFD.
std::wstring wideFromUtf8(const std::string& text);

}  // namespace orvelo
