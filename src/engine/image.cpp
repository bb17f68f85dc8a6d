#include "engine/image.h"

extern "C" const unsigned char orvelo_media_image_begin[], orvelo_media_image_end[];

namespace orvelo {

std::span<const unsigned char> carriedImage() {
  return {orvelo_media_image_begin, orvelo_media_image_end};
}

bool carriesOwnRelay() { return ORVELO_CARRIES_OWN_RELAY != 0; }

}  // namespace orvelo
