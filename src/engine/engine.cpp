#include "engine/engine.h"

#include <system_error>
#include <thread>

#include "engine/image.h"
#include "engine/mediamtx_config.h"
#include "engine/port_probe.h"
#include "engine/provision.h"
#include "platform/files.h"

namespace orvelo {

// One supervisor: firing `stop` is the cancel function; the thread ending is the
// completion signal, which Stop waits for by joining it.
struct Engine::Run {
  StopSignal stop;
  std::thread thread;
};

Engine::Engine(std::string dataDir, EngineSettings settings) : Engine(std::move(dataDir), std::move(settings), {}) {}

Engine::Engine(std::string dataDir, EngineSettings settings, EngineOptions opts)
    : dataDir_(std::move(dataDir)), settings_(std::move(settings)), opts_(std::move(opts)) {}

Engine::~Engine() { Stop(); }

std::shared_ptr<Engine> NewEngine(std::string dataDir, EngineSettings settings) {
  return std::make_shared<Engine>(std::move(dataDir), std::move(settings));
}

Error Engine::fail(Error err) {
  setError(err);
  return err;
}

Err Engine::Start() {
  std::lock_guard transition(transitionMu_);
  if (IsRunning()) return {};
  if (dataDir_.empty()) return fail(Error("la configuración de la aplicación no está disponible"));
  if (auto err = checkPortFree(settings_.rtmpPort)) return fail(*err);

  auto exe = ensureBinary(dataDir_, "mediamtx", opts_.image.empty() ? carriedImage() : opts_.image);
  if (!exe) return fail(exe.error());

  const std::string cfgPath = joinPath(dataDir_, "mediamtx.yml");
  const std::string logPath = joinPath(dataDir_, "mediamtx.log");
  if (auto err = writeFileWhole(cfgPath, renderMediaMTXConfig(settings_), 0600)) return fail(*err);
  if (auto err = writeFileWhole(logPath, "", 0600)) return fail(*err);

  auto run = std::make_shared<Run>();
  if (auto err = run->stop.error())
    return fail(Error("no se pudo iniciar el supervisor: " + err->message()));
  processSpec spec{"MediaMTX", exe.value(), {cfgPath}, dataDir_, logPath, {}, {}, "el motor RTMP"};
  // The server's read-only control API, switched on through its environment so that
  // the configuration file stays as written. The port is the system's choice, made
  // again for every start of the server: one that another program took meanwhile
  // holds up one run, not all that follow.
  spec.RunEnv = [this, current = run.get()]() -> std::vector<std::string> {
    int apiPort = freeLoopbackPort();
    std::lock_guard<std::mutex> lock(mu_);
    if (run_.get() == current) apiPort_ = apiPort;
    if (apiPort <= 0) return {};
    return {"MTX_API=yes", "MTX_APIADDRESS=127.0.0.1:" + std::to_string(apiPort)};
  };
  // The child's parent-death signal (POSIX) follows the thread that starts it, so the
  // children are started from this thread, which lives until the supervisor returns. The Run
  // outlives the thread: Stop joins it before letting go of the Run. The thread's first
  // report waits for the lock, so it lands after the state below is set.
  const StopSignal* stop = &run->stop;
  std::lock_guard<std::mutex> lock(mu_);
  try {
    run->thread = std::thread([this, stop, spec = std::move(spec)] {
      supervise(*stop, [this](const Error& e) { setError(e); }, spec, opts_.hooks);
    });
  } catch (const std::system_error& e) {
    lastErr_ = std::string("no se pudo iniciar el supervisor: ") + e.what();
    return Error(lastErr_);
  }

  run_ = std::move(run);
  running_ = true;
  lastErr_.clear();
  return {};
}

void Engine::Stop() {
  std::lock_guard transition(transitionMu_);
  std::shared_ptr<Run> run;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!running_) return;
    run = std::move(run_);
    running_ = false;
    apiPort_ = 0;
  }
  run->stop.fire();
  if (run->thread.joinable()) run->thread.join();
}

bool Engine::IsRunning() {
  std::lock_guard<std::mutex> lock(mu_);
  return running_;
}

int Engine::apiPort() {
  std::lock_guard<std::mutex> lock(mu_);
  return apiPort_;
}

std::string Engine::LastError() {
  std::lock_guard<std::mutex> lock(mu_);
  return lastErr_;
}

void Engine::setError(const Error& err) {
  std::lock_guard<std::mutex> lock(mu_);
  lastErr_ = err.message();
}

}  // namespace orvelo
