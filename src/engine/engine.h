// The controller of the local RTMP server: start, stop, running flag and last error.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "app/config.h"
#include "base/error.h"

namespace orvelo {

class Engine {
 public:
  Engine(std::string dataDir, Config cfg);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  Err Start();
  void Stop();
  bool IsRunning();
  std::string LastError();
  void setError(const Error& err);

 private:
  Error failLocked(Error err);
  struct Run;  // the stop signal and completion signal of one supervisor

  std::mutex mu_;
  const std::string dataDir_;
  const Config cfg_;
  bool running_ = false;
  std::shared_ptr<Run> run_;  // holds cancel and done; set exactly while running
  std::string lastErr_;
};

std::shared_ptr<Engine> NewEngine(std::string dataDir, Config cfg);

}  // namespace orvelo
