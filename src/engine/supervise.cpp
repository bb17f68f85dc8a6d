#include "engine/supervise.h"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace orvelo {

Err runOnce(const StopSignal& stop, const processSpec& spec, const AttachFn& attach) {
  int logFd = open(spec.LogPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (logFd < 0) return systemError("open " + spec.LogPath, errno);

  if (stop.fired()) {
    close(logFd);
    return Error("detenido antes de arrancar");
  }
  auto started = startProcess(spec.Path, spec.Args, spec.Dir, logFd, hiddenProcessAttr(), spec.Env);
  if (!started) {
    close(logFd);
    return started.error();
  }
  ChildProcess child = std::move(started.value());

  auto job = attach ? attach(child) : attachToJob(child);
  if (!job) {
    // The child must not run outside our hold; end it and reap it so no zombie stays.
    child.kill();
    child.release();
    close(logFd);
    return job.error();
  }

  auto status = child.wait(stop);
  // The child has exited but is not reaped yet, so its pid still names its group:
  // ending the group here reaches exactly what the child left running.
  job.value().Close();
  child.release();
  close(logFd);

  if (!status) return status.error();
  return exitError(status.value());
}

void supervise(const StopSignal& stop, const ErrorSink& sink, const processSpec& spec,
               const SuperviseHooks& hooks) {
  using namespace std::chrono;
  using clock = steady_clock;
  auto now = hooks.now ? hooks.now : [] { return clock::now(); };
  auto wait = hooks.wait ? hooks.wait
                         : [](const StopSignal& s, clock::duration d) { return s.waitFor(d); };
  const AttachFn attach = hooks.attach ? hooks.attach : AttachFn(attachToJob);

  clock::duration delay = seconds(2);
  for (;;) {
    if (stop.fired()) return;
    const auto began = now();
    Err err = runOnce(stop, spec, attach);
    if (stop.fired()) return;

    const Error cause = err ? *err : Error(spec.Name + " se cerró inesperadamente");
    if (sink) sink(Error(cause.message() + " (detalles en " + spec.LogPath + ")"));

    if (now() - began > seconds(60)) {
      delay = seconds(2);
    } else {
      delay = std::min<clock::duration>(delay * 2, seconds(60));
    }
    if (wait(stop, delay)) return;
  }
}

}  // namespace orvelo
