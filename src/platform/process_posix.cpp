#include "platform/process.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace orvelo {

namespace {

// Which step of starting a child failed; sent from the child over the report pipe.
enum Stage : int { kSetsid = 1, kStdio, kChdir, kExec };

struct StartReport {
  int stage;
  int err;
};

// Moves a descriptor out of the standard range 0..2 so that placing the standard
// streams cannot overwrite it. Returns the descriptor to use (close-on-exec).
int aboveStdio(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved >= 0) close(fd);
  return moved;
}

// Runs in the forked child: only async-signal-safe calls from here to execve.
[[noreturn]] void childMain(const char* path, char* const* argv, char* const* envp, const char* dir,
                            int outFd, int nullFd, int reportFd, pid_t parent, const ProcessAttr& attr) {
  auto fail = [reportFd](int stage) {
    StartReport r{stage, errno};
    ssize_t n;
    do n = write(reportFd, &r, sizeof r);
    while (n < 0 && errno == EINTR);
    _exit(127);
  };

  if (attr.newSession && setsid() < 0) fail(kSetsid);
  if (attr.parentDeathSignal != 0) {
    prctl(PR_SET_PDEATHSIG, attr.parentDeathSignal);
    // The parent may have ended before the request above took effect; then nobody
    // would ever send the signal, so act on it now.
    if (getppid() != parent) _exit(127);
  }

  // Handlers are reset by exec anyway, but ignored signals and the blocked mask would be
  // inherited by the program; give it the defaults.
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) {
    if (s != SIGKILL && s != SIGSTOP) sigaction(s, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  if (outFd >= 0 && outFd <= 2) {
    outFd = fcntl(outFd, F_DUPFD_CLOEXEC, 3);
    if (outFd < 0) fail(kStdio);
  }
  if (nullFd >= 0 && dup2(nullFd, 0) < 0) fail(kStdio);
  if (outFd >= 0 && (dup2(outFd, 1) < 0 || dup2(outFd, 2) < 0)) fail(kStdio);

  if (dir[0] != '\0' && chdir(dir) < 0) fail(kChdir);

  // Descriptors that other threads opened without close-on-exec must not reach the
  // program; the report pipe closes on a successful exec as well.
  syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);

  execve(path, argv, envp);
  fail(kExec);
  _exit(127);
}

}  // namespace

ProcessAttr hiddenProcessAttr() {
  ProcessAttr a;
  a.nullStdin = true;
  a.newSession = true;
  a.parentDeathSignal = SIGKILL;
  return a;
}

std::string signalText(int sig) {
  // The untranslated description, so the text does not depend on the locale.
  const char* d = sigdescr_np(sig);
  std::string s = d ? d : "signal " + std::to_string(sig);
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return "signal: " + s;
}

Err exitError(const ExitStatus& st) {
  if (st.signaled) return Error(signalText(st.signal));
  if (st.code == 0) return {};
  return Error(exitCodeText(static_cast<uint32_t>(st.code)));
}

// ---- ChildProcess ----

ChildProcess::ChildProcess(ChildProcess&& o) noexcept : pid_(o.pid_), pidfd_(o.pidfd_) {
  o.pid_ = -1;
  o.pidfd_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    release();
    pid_ = o.pid_;
    pidfd_ = o.pidfd_;
    o.pid_ = -1;
    o.pidfd_ = -1;
  }
  return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::kill() {
  if (pid_ <= 0) return;
  // The child is not reaped yet, so its pid cannot have been reused.
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
}

Result<ExitStatus> ChildProcess::wait(const StopSignal& stop) {
  if (pid_ <= 0) return Error("no hay proceso que esperar");
  bool killed = false;
  for (;;) {
    if (!killed && stop.fired()) {
      kill();
      killed = true;
    }
    siginfo_t si;
    std::memset(&si, 0, sizeof si);
    if (waitid(P_PID, static_cast<id_t>(pid_), &si, WEXITED | WNOHANG | WNOWAIT) < 0) {
      if (errno == EINTR) continue;
      return systemError("wait", errno);
    }
    if (si.si_pid == pid_) {
      ExitStatus st;
      if (si.si_code == CLD_EXITED) {
        st.code = si.si_status;
      } else {
        st.signaled = true;
        st.signal = si.si_status;
      }
      return st;
    }
    pollfd fds[2];
    int n = 0;
    if (pidfd_ >= 0) fds[n++] = pollfd{pidfd_, POLLIN, 0};
    if (!killed) fds[n++] = pollfd{stop.waitHandle(), POLLIN, 0};
    // Without a pidfd the exit is found by looking again every few milliseconds.
    int timeout = pidfd_ >= 0 ? -1 : 20;
    if (n == 0) {
      usleep(20000);
      continue;
    }
    if (poll(fds, static_cast<nfds_t>(n), timeout) < 0 && errno != EINTR) {
      return systemError("poll", errno);
    }
  }
}

void ChildProcess::release() {
  if (pid_ > 0) {
    siginfo_t si;
    std::memset(&si, 0, sizeof si);
    int r = waitid(P_PID, static_cast<id_t>(pid_), &si, WEXITED | WNOHANG | WNOWAIT);
    if (r == 0 && si.si_pid != pid_) kill();  // still running
    if (r == 0 || errno != ECHILD) {
      int status;
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  if (pidfd_ >= 0) close(pidfd_);
  pid_ = -1;
  pidfd_ = -1;
}

// ---- starting ----

Result<ChildProcess> startProcess(const std::string& path, const std::vector<std::string>& args,
                                  const std::string& dir, FileHandle outFd, const ProcessAttr& attr,
                                  const std::vector<std::string>& env, jobHandle* job) {
  // Everything the child needs is prepared here: after fork it may not allocate.
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) {
    std::string_view name(*e, std::strcspn(*e, "="));
    bool replaced = false;
    for (const auto& add : env) replaced = replaced || add.compare(0, name.size() + 1, std::string(name) + "=") == 0;
    if (!replaced) envp.push_back(*e);
  }
  for (const auto& add : env) envp.push_back(const_cast<char*>(add.c_str()));
  envp.push_back(nullptr);

  int nullFd = -1;
  if (attr.nullStdin) {
    nullFd = aboveStdio(open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (nullFd < 0) return systemError("/dev/null", errno);
  }
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) < 0) {
    int e = errno;
    if (nullFd >= 0) close(nullFd);
    return systemError("pipe", e);
  }
  pipeFds[0] = aboveStdio(pipeFds[0]);
  pipeFds[1] = aboveStdio(pipeFds[1]);
  auto closeAll = [&] {
    if (nullFd >= 0) close(nullFd);
    if (pipeFds[0] >= 0) close(pipeFds[0]);
    if (pipeFds[1] >= 0) close(pipeFds[1]);
  };
  if (pipeFds[0] < 0 || pipeFds[1] < 0) {
    int e = errno;
    closeAll();
    return systemError("pipe", e);
  }

  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    int e = errno;
    closeAll();
    return systemError("fork", e);
  }
  if (pid == 0) {
    childMain(path.c_str(), argv.data(), envp.data(), dir.c_str(), outFd, nullFd, pipeFds[1], parent, attr);
  }

  close(pipeFds[1]);
  pipeFds[1] = -1;
  StartReport report{};
  ssize_t got = 0;
  for (;;) {
    ssize_t n = read(pipeFds[0], reinterpret_cast<char*>(&report) + got, sizeof report - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += n;
    if (got == static_cast<ssize_t>(sizeof report)) break;
  }
  closeAll();

  if (got == static_cast<ssize_t>(sizeof report)) {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    switch (report.stage) {
      case kSetsid: return systemError("setsid", report.err);
      case kStdio: return systemError("dup2", report.err);
      case kChdir: return systemError("chdir " + dir, report.err);
      default: return systemError("exec " + path, report.err);
    }
  }
  // End of file without a report: the exec succeeded (the pipe closed on exec), or the
  // child ended before (its parent was already gone); wait() tells the latter.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  ChildProcess child(pid, pidfd);
  if (job) {
    // The group came with the child's session, before its exec. A child refused here is
    // killed and reaped on the way out.
    const std::string prefix = "no se pudo asociar el motor RTMP a su grupo de procesos: ";
    const pid_t pg = getpgid(pid);
    if (pg < 0) return Error(prefix + systemErrorText(errno));
    if (pg != pid) return Error(prefix + "el proceso no encabeza un grupo propio");
    *job = jobHandle(pg);
  }
  return child;
}

// ---- process group ----

jobHandle& jobHandle::operator=(jobHandle&& o) noexcept {
  if (this != &o) {
    Close();
    native_ = o.native_;
    o.native_ = 0;
  }
  return *this;
}

jobHandle::~jobHandle() { Close(); }

Err jobHandle::Close() {
  if (native_ <= 0) return {};
  int r = ::kill(-native_, SIGKILL);
  int e = errno;
  native_ = 0;
  // An empty group (everything already ended) is what closing aims for.
  if (r < 0 && e != ESRCH) return systemError("kill", e);
  return {};
}

Result<jobHandle> newJob() { return jobHandle(); }

}  // namespace orvelo
