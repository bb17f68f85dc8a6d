// The test child program, gzipped and carried like the media server image.
#pragma once

#include <span>

std::span<const unsigned char> testChildImage();
