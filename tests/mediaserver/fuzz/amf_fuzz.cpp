// AMF0 decoder under limits that the input's first two bytes choose, on the
// rest: whatever decodes stays within the limits, holds in strings at most
// twice the input and 4 KiB, and encodes and decodes again (within the same
// limits) to the same values; what reading a few properties of value 1 finds
// agrees with decoding everything.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "mediaserver/amf.h"

using namespace orvelo::mediaserver;

namespace {

struct Size {
  size_t values = 0;
  int depth = 0;
  size_t stringBytes = 0;
};

void measure(const AmfValue& v, int depth, Size& s) {
  ++s.values;
  s.depth = std::max(s.depth, depth);
  s.stringBytes += v.string.size();
  for (const auto& [key, value] : v.props) {
    s.stringBytes += key.size();
    measure(value, depth + 1, s);
  }
  for (const auto& item : v.items) measure(item, depth + 1, s);
}

std::string encoded(const std::vector<AmfValue>& values) {
  std::string out;
  for (const auto& v : values) amf0Encode(out, v);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const AmfLimits limits{.values = 1 + size_t(data[0]) * 8, .depth = data[1] % 40};
  data += 2;
  size -= 2;
  auto values = amf0DecodeAll(data, size, limits);
  auto found = amf0FindProperties(data, size, 1, {"width", "height", "framerate"}, limits);
  if (!values) return 0;

  Size s;
  for (const auto& v : values.value()) measure(v, 0, s);
  if (s.values > limits.values || s.depth > limits.depth || s.stringBytes > 2 * size + 4096) __builtin_trap();

  // Read alone, the properties are those that decoding everything gives; it
  // fails only where value 1 is missing or no AMF0 object or ECMA array.
  const auto& all = values.value();
  if (found) {
    if (all.size() < 2) __builtin_trap();
    for (const auto& [key, value] : found.value().props) {
      const AmfValue* same = all[1].get(key);
      // NaN numbers compare unequal to themselves; compare the encodings.
      if (!same || encoded({*same}) != encoded({value})) __builtin_trap();
    }
  } else if (all.size() >= 2 && found.error().message() != "AMF value is not an object") {
    __builtin_trap();
  }

  std::string again = encoded(all);
  auto back = amf0DecodeAll(reinterpret_cast<const uint8_t*>(again.data()), again.size(), limits);
  if (!back) __builtin_trap();
  if (encoded(back.value()) != again) __builtin_trap();
  return 0;
}
