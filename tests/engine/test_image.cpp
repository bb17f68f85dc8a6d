/*
 * Returns a view, not a copy, of bytes between two external symbols.
 */
#include "test_image.h"

extern "C" const unsigned char orvelo_test_child_image_begin[], orvelo_test_child_image_end[];

std::span<const unsigned char> testChildImage() {
  return {orvelo_test_child_image_begin, orvelo_test_child_image_end};
}
