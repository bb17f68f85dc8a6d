// Runs one engine with the carried media server, as the programs do, until it is killed
// (or two minutes have passed). Arguments: data folder, RTMP port, stream key.
// Prints "started" once the engine runs, or the error and exits with 2.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "engine/engine.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s DATA_DIR PORT KEY\n", argv[0]);
    return 2;
  }
  auto engine = orvelo::NewEngine(argv[1], orvelo::Config{std::atoll(argv[2]), argv[3], ""});
  if (auto err = engine->Start()) {
    std::printf("%s\n", err->message().c_str());
    return 2;
  }
  std::printf("started\n");
  std::fflush(stdout);
  sleep(120);
  engine->Stop();
  return 0;
}
