// AMF0 decoder: arbitrary bytes; whatever decodes must encode and decode again
// to the same values.
#include <cstddef>
#include <cstdint>
#include <string>

#include "mediaserver/amf.h"

using namespace orvelo::mediaserver;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto values = amf0DecodeAll(data, size);
  if (!values) return 0;
  std::string again;
  for (const auto& v : values.value()) amf0Encode(again, v);
  auto back = amf0DecodeAll(reinterpret_cast<const uint8_t*>(again.data()), again.size());
  if (!back) __builtin_trap();
  // NaN numbers compare unequal to themselves; compare the encodings instead.
  std::string third;
  for (const auto& v : back.value()) amf0Encode(third, v);
  if (third != again) __builtin_trap();
  return 0;
}
