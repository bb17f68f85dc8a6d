// UTF-8 (the program's text) to UTF-16 (the Windows interface) and back, at the system
// boundary only.
#pragma once

#include <string>
#include <string_view>

namespace orvelo {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

}  // namespace orvelo
