// Installing the carried media server image into the data folder.
#pragma once

#include <span>
#include <string>

#include "base/error.h"

namespace orvelo {

// The file name of an executable with this base name on this platform.
std::string executableName(const std::string& base);

// Makes sure that <dataDir>/runtime/<executableName(base)> was installed from `image` (a
// gzip file) and returns its path. The digest record beside it (the path plus ".sha256")
// holds the SHA-256 of the image in 64 lower-case hexadecimal digits; when it matches and
// the executable exists nothing is written. Otherwise the image is expanded into the path
// plus ".tmp", renamed into place, and only then the record is written.
Result<std::string> ensureBinary(const std::string& dataDir, const std::string& base,
                                 std::span<const unsigned char> image);

}  // namespace orvelo
