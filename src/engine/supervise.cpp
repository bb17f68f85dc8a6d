#include "engine/supervise.h"

#include <algorithm>

namespace orvelo {

Err runOnce(const StopSignal& stop, const processSpec& spec, const JobFn& makeJob) {
  auto log = AppendFile::open(spec.LogPath, 0600);
  if (!log) return log.error();

  if (stop.fired()) return Error("detenido antes de arrancar");
  std::vector<std::string> env = spec.Env;
  if (spec.RunEnv) {
    for (std::string& v : spec.RunEnv()) env.push_back(std::move(v));
  }
  // The child never runs outside our hold: startProcess ends one that cannot join it.
  auto job = makeJob ? makeJob() : newJob();
  if (!job) return job.error();
  ProcessAttr attr = hiddenProcessAttr();
  if (!spec.Label.empty()) attr.name = spec.Label;
  auto started = startProcess(spec.Path, spec.Args, spec.Dir, log.value().handle(), attr, env, &job.value());
  if (!started) return started.error();
  ChildProcess child = std::move(started.value());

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
  const JobFn makeJob = hooks.makeJob ? hooks.makeJob : JobFn(newJob);

  clock::duration delay = seconds(2);
  for (;;) {
    if (stop.fired()) return;
    const auto began = now();
    Err err = runOnce(stop, spec, makeJob);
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
