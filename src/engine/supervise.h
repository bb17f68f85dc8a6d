// Keeping one program running as a hidden child process until told to stop.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/process.h"
#include "platform/stop_signal.h"

namespace orvelo {

// What the supervisor runs.
struct processSpec {
  std::string Name;               // display name, used in the report of an exit with code 0
  std::string Path;               // full path of the executable
  std::vector<std::string> Args;  // arguments after the program name
  std::string Dir;                // working directory of the child
  std::string LogPath;            // receives the child's standard output and standard error
  std::vector<std::string> Env;   // "NAME=value" added to the program's environment
  // Called before each run, on the supervisor's thread: more "NAME=value" for that run
  // alone (a port chosen afresh for every start, say).
  std::function<std::vector<std::string>()> RunEnv;
  // The child as the errors of its start name it within a sentence ("el motor RTMP");
  // empty for the platform's own words.
  std::string Label;
};

// Receives one error after each run that ended while the stop signal had not fired.
using ErrorSink = std::function<void(const Error&)>;

// Makes the hold that a child is started in, before the child: for its process group
// (POSIX) or a job object (Windows).
using JobFn = std::function<Result<jobHandle>()>;

// The supervisor's view of time and of the platform. Empty members take the real ones:
// the monotonic clock, StopSignal::waitFor and newJob.
struct SuperviseHooks {
  std::function<std::chrono::steady_clock::time_point()> now;
  // Waits the given time or until the signal fires; true when it fired.
  std::function<bool(const StopSignal&, std::chrono::steady_clock::duration)> wait;
  JobFn makeJob;
};

// Runs the child again and again until `stop` fires, reporting each end of a run and
// waiting 4, 8, 16, 32, 60, 60, ... s between short runs (2 s after a run of more than 60 s).
// Returns once `stop` has fired; a running child is killed at once.
void supervise(const StopSignal& stop, const ErrorSink& sink, const processSpec& spec,
               const SuperviseHooks& hooks = {});

// One run: opens the log for appending, makes the job, starts the child in it (in its own
// process group, or inside the job object) with its output in the log, waits for its exit
// (or kills it when `stop` fires), then ends the group or closes the job, and closes the
// log. Success only for an exit with code 0.
Err runOnce(const StopSignal& stop, const processSpec& spec, const JobFn& makeJob = newJob);

}  // namespace orvelo
