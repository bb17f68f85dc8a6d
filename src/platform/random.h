// The system's secure random source.
#pragma once

#include <cstddef>

#include "base/error.h"

namespace orvelo {

// Fills `out` from the system's secure random source (getrandom on Linux, waiting for
// the pool to be ready at boot; BCryptGenRandom on Windows). The error gives the
// source's reason; nothing stands in for the source.
Err secureRandom(unsigned char* out, size_t size);

}  // namespace orvelo
