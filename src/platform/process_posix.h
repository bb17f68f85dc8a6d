// Starting a background child process that has no terminal and cannot outlive this
// program, waiting for it, and telling how it ended.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/stop_signal.h"

namespace orvelo {

// How a child is started so that it stays out of sight and tied to this program.
struct ProcessAttr {
  bool nullStdin = false;       // standard input from /dev/null
  bool newSession = false;      // own session and process group, no controlling terminal
  int parentDeathSignal = 0;    // signal the kernel sends the child when its parent thread ends
};

// Standard input from /dev/null, a session of its own (so no controlling terminal and a
// process group that can be killed as a whole), and SIGKILL when the starting thread ends.
ProcessAttr hiddenProcessAttr();

// How a child ended.
struct ExitStatus {
  bool signaled = false;
  int code = 0;    // exit code when !signaled
  int signal = 0;  // terminating signal when signaled
};

// "exit status N", or "exit status 0x..." (lower-case hexadecimal) for codes of 65536 and more.
std::string exitCodeText(uint64_t code);

// "signal: " and the signal's description in lower case, e.g. "signal: killed".
std::string signalText(int sig);

// Nothing for a normal exit with code 0, else an error with one of the two texts above.
Err exitError(const ExitStatus& st);

// A started child. Until release() it is not reaped, so its pid keeps naming its
// process group even after it has exited. Destroying an unreleased child kills and reaps it.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  ChildProcess(ChildProcess&& o) noexcept;
  ChildProcess& operator=(ChildProcess&& o) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }

  // Waits until the child exits. When `stop` fires first, the child and its process
  // group are killed at once and the wait goes on until the child is gone.
  Result<ExitStatus> wait(const StopSignal& stop);

  // Ends the child at once (SIGKILL to it and to its process group).
  void kill();

  // Reaps the child, killing it first if it still runs; afterwards this object is empty.
  void release();

 private:
  pid_t pid_ = -1;
  int pidfd_ = -1;
};

// Starts `path` with `args` after it (argv[0] is `path`), working directory `dir` (unchanged
// when empty), standard output and standard error both `outFd`, and this program's
// environment with the "NAME=value" entries of `env` added (replacing variables of the
// same name). No shell is involved. Returns once the child has replaced itself with the
// program, or an error naming what failed (fork, the working directory or the program).
Result<ChildProcess> startProcess(const std::string& path, const std::vector<std::string>& args,
                                  const std::string& dir, int outFd, const ProcessAttr& attr,
                                  const std::vector<std::string>& env = {});

// A closable hold on a child's process group: closing it kills everything in the group,
// so nothing the child started outlives it. Destroying an open handle closes it.
class jobHandle {
 public:
  jobHandle() = default;
  explicit jobHandle(pid_t pgid) : pgid_(pgid) {}
  jobHandle(jobHandle&& o) noexcept : pgid_(o.pgid_) { o.pgid_ = 0; }
  jobHandle& operator=(jobHandle&& o) noexcept;
  jobHandle(const jobHandle&) = delete;
  jobHandle& operator=(const jobHandle&) = delete;
  ~jobHandle();

  pid_t pgid() const { return pgid_; }
  Err Close();

 private:
  pid_t pgid_ = 0;
};

// Takes hold of the process group of a child started with hiddenProcessAttr(): checks that
// the child leads a group of its own and returns the handle that ends that group.
Result<jobHandle> attachToJob(const ChildProcess& child);

// "<what>: <the system's message for err>".
Error systemError(const std::string& what, int err);

}  // namespace orvelo
