// Runs one engine with the carried media server, as the programs do, until it is killed
// (or two minutes have passed). The data folder is "Orvelo" in the folder that
// LOCALAPPDATA names; the arguments are the RTMP port and the stream key. Prints
// "started" once the engine runs (or the error, and exits with 2), then every new last
// error of the engine on a line of its own, beginning with "error: ".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "engine/engine.h"
#include "platform/files.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s PORT KEY\n", argv[0]);
    return 2;
  }
  const std::string data = orvelo::joinPath(orvelo::envVar("LOCALAPPDATA"), "Orvelo");
  if (auto err = orvelo::makeDirs(data, 0700)) {
    std::printf("%s\n", err->message().c_str());
    return 2;
  }
  auto engine = orvelo::NewEngine(data, orvelo::EngineSettings{std::atoll(argv[1]), argv[2]});
  if (auto err = engine->Start()) {
    std::printf("%s\n", err->message().c_str());
    return 2;
  }
  std::printf("started\n");
  std::fflush(stdout);
  std::string last;
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (std::string now = engine->LastError(); now != last) {
      last = now;
      std::printf("error: %s\n", last.c_str());
      std::fflush(stdout);
    }
  }
  engine->Stop();
  return 0;
}
