// The gzip-compressed media server executable that this program carries.
#pragma once

#include <span>

namespace orvelo {

// The carried bytes, exactly as the build compressed them; read-only, valid for the
// whole life of the program.
std::span<const unsigned char> carriedImage();

// Whether the carried media server is Orvelo's own relay, which alone serves a live preview
// (a packager may carry another).
bool carriesOwnRelay();

}  // namespace orvelo
