// QR code images of the texts that the panel shows (URLs, stream key).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace orvelo {

// Encodes the trimmed text as a QR code at error-correction level M (smallest version,
// lowest-penalty mask) and draws it as a 512 x 512 PNG, black on white with a 4-module
// quiet zone. Returns "data:image/png;base64,...". Fails with "no hay texto que
// codificar" for blank text and "content too long to encode" when no version holds it.
Result<std::string> qrCodeDataURL(const std::string& text);

// Standard Base64 (RFC 4648, with "=" padding).
std::string base64Encode(std::string_view bytes);

}  // namespace orvelo
