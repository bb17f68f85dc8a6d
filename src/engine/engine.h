// The controller of the local RTMP server: start, stop, running flag and last error.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "base/error.h"
#include "engine/settings.h"
#include "engine/supervise.h"

namespace orvelo {

// What an engine installs and how its supervisor keeps time. The defaults serve the
// program: the carried image and the real clock.
struct EngineOptions {
  std::span<const unsigned char> image;  // empty: carriedImage()
  SuperviseHooks hooks;
};

class Engine {
 public:
  Engine(std::string dataDir, EngineSettings settings);
  Engine(std::string dataDir, EngineSettings settings, EngineOptions opts);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  Err Start();
  void Stop();
  bool IsRunning();
  std::string LastError();
  void setError(const Error& err);
  // The loopback port of the media server's control API while the engine runs (the
  // current run's: it is chosen again for every start of the server), else 0.
  int apiPort();

 private:
  Error fail(Error err);  // records the error as the last one and returns it
  struct Run;  // the stop signal and completion signal of one supervisor

  // Held for the whole of a Start or a Stop, so that a Start begins only once the Stop
  // before it has reaped the media server and freed its port. The state below has its
  // own lock, never held across slow work, so that the status never waits for either.
  std::mutex transitionMu_;
  std::mutex mu_;
  const std::string dataDir_;
  const EngineSettings settings_;
  bool running_ = false;
  std::shared_ptr<Run> run_;  // holds cancel and done; set exactly while running
  std::string lastErr_;
  int apiPort_ = 0;
  const EngineOptions opts_;
};

std::shared_ptr<Engine> NewEngine(std::string dataDir, EngineSettings settings);

}  // namespace orvelo
