// Chunk reader: arbitrary bytes, fed in pieces whose sizes come from the input,
// under a limit of unfinished bytes that the input chooses too.
#include <cstddef>
#include <cstdint>
#include <string>

#include "mediaserver/chunk.h"

using namespace orvelo;
using namespace orvelo::mediaserver;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t step = 1 + data[0] % 97;
  size_t limit = size_t(data[1]) << 6;
  ChunkReader reader;
  reader.setPendingLimit(limit);
  std::string pending;
  size_t delivered = 0;
  for (size_t at = 2; at < size; at += step) {
    pending.append(reinterpret_cast<const char*>(data + at), std::min(step, size - at));
    size_t used = 0;
    Err e = reader.feed(reinterpret_cast<const uint8_t*>(pending.data()), pending.size(), used,
                        [&](Message&& m) -> Err {
                          delivered += m.payload.size();
                          return {};
                        });
    if (e) return 0;
    if (used > pending.size() || reader.pending() > limit) __builtin_trap();
    pending.erase(0, used);
  }
  return 0;
}
