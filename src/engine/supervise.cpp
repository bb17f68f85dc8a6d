#include "engine/supervise.h"

#include <algorithm>

namespace orvelo {

Err runOnce(const StopSignal& stop, const processSpec& spec, const AttachFn& attach) {
  auto log = AppendFile::open(spec.LogPath, 0600);
  if (!log) return log.error();

  if (stop.fired()) return Error("detenido antes de arrancar");
  std::vector<std::string> env = spec.Env;
  if (spec.RunEnv) {
    for (std::string& v : spec.RunEnv()) env.push_back(std::move(v));
  }
  auto started = startProcess(spec.Path, spec.Args, spec.Dir, log.value().handle(), hiddenProcessAttr(), env);
  if (!started) return started.error();
  ChildProcess child = std::move(started.value());

  auto job = attach ? attach(child) : attachToJob(child);
  if (!job) {
    // The child must not run outside our hold; end it and reap it so no zombie stays.
    child.kill();
    child.release();
    return job.error();
  }

  auto status = child.wait(stop);
  // The child has exited but is not reaped yet, so its pid still names its group:
  // ending the group (or closing the job) here reaches exactly what the child left running.
  job.value().Close();
  child.release();
  // The log closes on the way out, after the job.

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
