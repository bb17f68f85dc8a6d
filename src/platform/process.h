// Starting a background child process that has no terminal or console and cannot outlive
// this program, waiting for it, and telling how it ended. process_posix.cpp holds the
// POSIX side (a session and process group of its own, the parent-death signal),
// process_windows.cpp the Windows side (CREATE_NO_WINDOW, a kill-on-close job object).
#pragma once

#ifndef _WIN32
#include <sys/types.h>
#endif

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/files.h"
#include "platform/stop_signal.h"
#include "platform/system_error.h"

namespace orvelo {

#ifdef _WIN32
using ProcessId = unsigned long;  // a DWORD
#else
using ProcessId = pid_t;
#endif

// How a child is started so that it stays out of sight and tied to this program.
struct ProcessAttr {
  bool nullStdin = false;            // standard input from the null device
#ifdef _WIN32
  bool hideWindow = false;           // STARTF_USESHOWWINDOW with SW_HIDE
  unsigned long creationFlags = 0;   // e.g. CREATE_NO_WINDOW
#else
  bool newSession = false;           // own session and process group, no controlling terminal
  int parentDeathSignal = 0;         // signal the kernel sends the child when its parent thread ends
#endif
};

// Standard input from the null device. POSIX: a session of its own (so no controlling
// terminal and a process group that can be killed as a whole), and SIGKILL when the
// starting thread ends. Windows: no console (CREATE_NO_WINDOW) and a hidden window.
ProcessAttr hiddenProcessAttr();

// How a child ended. On Windows a child always ends with a code (a 32-bit value, kept
// here in an int), never with a signal.
struct ExitStatus {
  bool signaled = false;
  int code = 0;    // exit code when !signaled
  int signal = 0;  // terminating signal when signaled
};

// "exit status N", or "exit status 0x..." (lower-case hexadecimal) for codes of 65536 and more.
std::string exitCodeText(uint64_t code);

#ifndef _WIN32
// "signal: " and the signal's description in lower case, e.g. "signal: killed".
std::string signalText(int sig);
#endif

// Nothing for a normal exit with code 0, else an error with one of the two texts above.
Err exitError(const ExitStatus& st);

// A started child. Until release() it is not reaped, so its pid keeps naming its
// process group even after it has exited (POSIX), and its process handle stays open
// (Windows). Destroying an unreleased child kills and reaps it.
class ChildProcess {
 public:
  ChildProcess() = default;
#ifdef _WIN32
  ChildProcess(ProcessId pid, void* process) : pid_(pid), process_(process) {}
#else
  ChildProcess(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
#endif
  ChildProcess(ChildProcess&& o) noexcept;
  ChildProcess& operator=(ChildProcess&& o) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  ProcessId pid() const { return pid_; }

  // Waits until the child exits. When `stop` fires first, the child (and its process
  // group) is ended at once and the wait goes on until the child is gone.
  Result<ExitStatus> wait(const StopSignal& stop);

  // Ends the child at once: SIGKILL to it and to its process group, or TerminateProcess
  // with exit code 1.
  void kill();

  // Reaps the child, killing it first if it still runs; afterwards this object is empty.
  void release();

 private:
#ifdef _WIN32
  ProcessId pid_ = 0;
  void* process_ = nullptr;
#else
  pid_t pid_ = -1;
  int pidfd_ = -1;
#endif
};

class jobHandle;

// Starts `path` with `args` after it (argv[0] is `path`; on Windows each argument is
// quoted so that CommandLineToArgvW gives it back unchanged), working directory `dir`
// (unchanged when empty), standard output and standard error both `out`, and this
// program's environment with the "NAME=value" entries of `env` added (replacing variables
// of the same name). No shell is involved, and no other handle or descriptor of this
// program reaches the child. Returns once the child has replaced itself with the program
// (POSIX) or has been created (Windows), or an error naming what failed.
// With `job` (from newJob()) the child is in the job from its first instruction and never
// runs outside it. POSIX: `job` becomes the child's own process group (a child started
// without attr.newSession leads none). Windows: the child is created inside the job object
// (PROC_THREAD_ATTRIBUTE_JOB_LIST); where the system refuses that attribute (before
// Windows 10 1607) it is created suspended, put into the job and only then let run. A child
// that cannot join its job is ended and the error reads "no se pudo asociar el motor RTMP
// a su grupo de procesos: <reason>" or "no se pudo asociar el motor RTMP al Job Object:
// <reason>".
Result<ChildProcess> startProcess(const std::string& path, const std::vector<std::string>& args,
                                  const std::string& dir, FileHandle out, const ProcessAttr& attr,
                                  const std::vector<std::string>& env = {}, jobHandle* job = nullptr);

// A closable hold on everything a child runs: closing it ends the child's process group
// (POSIX) or closes the job object with JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE that the child
// is in (Windows), so nothing the child started outlives it. On Windows the system also
// closes the job when this program ends in any way. Destroying an open handle closes it.
class jobHandle {
 public:
#ifdef _WIN32
  using Native = void*;  // the job object's HANDLE
#else
  using Native = pid_t;  // the process group
#endif
  jobHandle() = default;
  explicit jobHandle(Native n) : native_(n) {}
  jobHandle(jobHandle&& o) noexcept : native_(o.native_) { o.native_ = Native{}; }
  jobHandle& operator=(jobHandle&& o) noexcept;
  jobHandle(const jobHandle&) = delete;
  jobHandle& operator=(const jobHandle&) = delete;
  ~jobHandle();

  Native native() const { return native_; }
  Err Close();

 private:
  Native native_{};
};

// The hold to start a child in, made before the child. Windows: a new job object with
// JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE; errors read "no se pudo crear|configurar el Job
// Object: <reason>". POSIX: an empty hold, which startProcess sets to the child's process
// group.
Result<jobHandle> newJob();

}  // namespace orvelo
