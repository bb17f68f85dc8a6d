// Small text helpers shared by the units.
#pragma once

#include <string>
#include <string_view>

namespace orvelo {

// Removes Unicode white space (as Unicode's White_Space property lists it, minus the
// zero-width characters) from both ends of a UTF-8 text.
std::string trimSpace(std::string_view s);

}  // namespace orvelo
