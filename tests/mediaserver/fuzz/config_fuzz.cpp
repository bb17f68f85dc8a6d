// Configuration reader: arbitrary text must give a configuration or an error,
// never a crash or an exception.
#include <cstddef>
#include <cstdint>
#include <string>

#include "mediaserver/config.h"

using namespace orvelo::mediaserver;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto cfg = parseConfig(std::string(reinterpret_cast<const char*>(data), size));
  if (cfg) {
    cfg.value().accepts("live/key");
  } else if (cfg.error().message().empty()) {
    __builtin_trap();
  }
  return 0;
}
