// Percent-encoding in URL paths (RFC 3986), one way for every program.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvelo {

// Encodes `text` as one path segment: every byte but letters, digits and "-._~" as %XX.
std::string percentEncodeSegment(std::string_view text);

// Decodes the %XX escapes of a URL path ("Orvelo%20Logo.png" -> "Orvelo Logo.png"); "+"
// stays a plus sign. A malformed escape, or one that decodes to a NUL byte, gives nothing,
// so that such a request is refused rather than guessed at.
std::optional<std::string> percentDecodePath(std::string_view path);

}  // namespace orvelo
