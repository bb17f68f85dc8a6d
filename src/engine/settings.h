// What the program that runs the engine tells it: the settings the media server runs with.
#pragma once

#include <cstdint>
#include <string>

namespace orvelo {

struct EngineSettings {
  int64_t rtmpPort = 0;   // the port the media server listens on, on every address
  std::string streamKey;  // the one stream it takes: live/<key>
};

}  // namespace orvelo
